// Local changes on their way to the backend. Only the latest change of an item counts: a change
// that a newer one of the same item overtook is never sent, writes of one item run one after
// another (so an older write never lands after a newer one), and changes that cannot be sent yet
// (sync being enabled, the feed reconnecting, the network gone) wait here, latest per item.
import type { SyncItemType } from './types';

export type PendingChange<T = unknown> =
  | { kind: 'upsert'; itemId: string; itemType: SyncItemType; item: T }
  | { kind: 'delete'; itemId: string };

export type WriteOutcome = 'written' | 'superseded';

export class PendingWrites<T = unknown> {
  private readonly waiting = new Map<string, PendingChange<T>>();
  private readonly running = new Map<string, Promise<unknown>>();
  private readonly latest = new Map<string, number>();
  private sequence = 0;

  /** Keeps the change for later, replacing any older one of the same item. */
  keep(change: PendingChange<T>): void {
    this.latest.set(change.itemId, ++this.sequence);
    this.waiting.delete(change.itemId);
    this.waiting.set(change.itemId, change);
  }

  /** Takes every waiting change, in the order they were kept. */
  takeAll(): PendingChange<T>[] {
    const changes = [...this.waiting.values()];
    this.waiting.clear();
    return changes;
  }

  discardAll(): void {
    this.waiting.clear();
  }

  isWaitingDelete(itemId: string): boolean {
    return this.waiting.get(itemId)?.kind === 'delete';
  }

  get size(): number {
    return this.waiting.size;
  }

  /**
   * Sends the change once every earlier write of its item has settled, unless a newer change of
   * the item arrived meanwhile. When sending fails and `keepOnFailure` says so, the change waits
   * for the next flush, again only when nothing newer arrived.
   */
  submit(
    change: PendingChange<T>,
    send: (change: PendingChange<T>) => Promise<void>,
    keepOnFailure: (error: unknown) => boolean,
  ): Promise<WriteOutcome> {
    const id = change.itemId;
    const mine = ++this.sequence;
    this.latest.set(id, mine);
    this.waiting.delete(id);
    const isLatest = () => this.latest.get(id) === mine;
    const before = this.running.get(id) ?? Promise.resolve();
    const run = before.then(async (): Promise<WriteOutcome> => {
      if (!isLatest()) return 'superseded';
      try {
        await send(change);
        return 'written';
      } catch (error) {
        if (isLatest() && keepOnFailure(error)) this.waiting.set(id, change);
        throw error;
      }
    });
    const settled = run.catch(() => undefined);
    this.running.set(id, settled);
    void settled.then(() => {
      if (this.running.get(id) === settled) this.running.delete(id);
    });
    return run;
  }

  /** Settles when every write started so far has. */
  async idle(): Promise<void> {
    while (this.running.size > 0) await Promise.all([...this.running.values()]);
  }
}
