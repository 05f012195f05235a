// The version last applied per item id, for the life of the page: an incoming row (or delete)
// older than what this device already applied is not applied again.
import { rowVersion, type SyncedItem } from './types';

type Versioned = Pick<SyncedItem, 'id' | 'updated_at' | 'created_at'>;

export class VersionGuard {
  private readonly applied = new Map<string, string>();

  /** Whether an insert or update carrying this row may be applied. */
  canApplyIncomingItem(row: Versioned): boolean {
    const version = rowVersion(row);
    if (version === undefined) return true;
    const recorded = this.applied.get(row.id);
    return recorded === undefined || version > recorded;
  }

  /**
   * Whether a delete of this row may be applied: only one older than the version applied here is
   * stale. A delete of exactly the version this device holds is the row's end, not a replay.
   */
  canApplyDelete(row: Versioned): boolean {
    const version = rowVersion(row);
    if (version === undefined) return true;
    const recorded = this.applied.get(row.id);
    return recorded === undefined || version >= recorded;
  }

  markAppliedItemVersion(row: Versioned): void {
    const version = rowVersion(row);
    if (version === undefined) return;
    const recorded = this.applied.get(row.id);
    if (recorded === undefined || version > recorded) this.applied.set(row.id, version);
  }

  recordedVersion(id: string): string | undefined {
    return this.applied.get(id);
  }
}
