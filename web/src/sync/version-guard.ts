// The version last applied per item id of the account sync runs for: an incoming row (or delete)
// older than what this device already applied is not applied again. Deletes leave the time they
// were made, so an update of the row that arrives late cannot bring a deleted item back.
import { backendMillis } from './backend-time';
import { rowVersion, type SyncedItem } from './types';

type Versioned = Pick<SyncedItem, 'id' | 'updated_at' | 'created_at'>;

export class VersionGuard {
  private readonly applied = new Map<string, string>();
  /** When each applied delete was made (backend time, ms), by item id. */
  private readonly deletedAt = new Map<string, number>();
  private account: string | null = null;

  /**
   * The versions are of one account's rows. An entry pinned in two accounts has a row in each under
   * one id: what this device applied or deleted in one account says nothing of the other's row.
   */
  forAccount(userId: string): void {
    if (this.account === userId) return;
    this.account = userId;
    this.applied.clear();
    this.deletedAt.clear();
  }

  /** Whether an insert or update carrying this row may be applied. */
  canApplyIncomingItem(row: Versioned): boolean {
    const version = rowVersion(row);
    if (version === undefined) return true;
    const deleted = this.deletedAt.get(row.id);
    if (deleted !== undefined) {
      // A row written no later than its delete is a late copy of what was deleted; a later write
      // is the item made again.
      const written = backendMillis(version);
      if (written !== undefined && written <= deleted) return false;
    }
    const recorded = this.applied.get(row.id);
    return recorded === undefined || version > recorded;
  }

  /**
   * Whether a delete of this row may be applied: only one older than the version applied here is
   * stale. A delete of exactly the version this device holds is the row's end, not a replay. A
   * delete event often carries only the row's key; then its commit time tells whether the row was
   * written again after it.
   */
  canApplyDelete(row: Versioned, committedAt?: string): boolean {
    const recorded = this.applied.get(row.id);
    if (recorded === undefined) return true;
    const version = rowVersion(row);
    if (version !== undefined) return version >= recorded;
    const deleted = backendMillis(committedAt);
    const written = backendMillis(recorded);
    return deleted === undefined || written === undefined || deleted >= written;
  }

  markAppliedItemVersion(row: Versioned): void {
    const version = rowVersion(row);
    if (version === undefined) return;
    const recorded = this.applied.get(row.id);
    if (recorded === undefined || version > recorded) this.applied.set(row.id, version);
  }

  /** Records an applied delete and when it was made (the old row's version, else the commit time). */
  markDeleted(row: Versioned, committedAt?: string): void {
    this.markAppliedItemVersion(row);
    const at = Math.max(backendMillis(rowVersion(row)) ?? -Infinity, backendMillis(committedAt) ?? -Infinity);
    if (!Number.isFinite(at)) return;
    const earlier = this.deletedAt.get(row.id);
    if (earlier === undefined || at > earlier) this.deletedAt.set(row.id, at);
  }

  recordedVersion(id: string): string | undefined {
    return this.applied.get(id);
  }
}
