// Local changes on their way to the backend. Only the latest change of an item counts: a change
// that a newer one of the same item overtook is never sent, writes of one item run one after
// another (so an older write never lands after a newer one), and changes that cannot be sent yet
// (sync being enabled, the feed reconnecting, the network gone) wait here, latest per item.
import type { SyncItemType } from './types';

/**
 * One change of an item. `at` is when it was made (this device's clock, ms): a change kept while
 * sync could not run is weighed against the cloud's copy by it. A kept change read back from disk
 * has no `item`: the item as the stores hold it then is written.
 */
export type PendingChange<T = unknown> =
  | { kind: 'upsert'; itemId: string; itemType: SyncItemType; item?: T; at?: number }
  | { kind: 'delete'; itemId: string; itemType?: SyncItemType; at?: number };

/** A waiting change as the sync status file keeps it. */
export interface StoredChange {
  kind: 'upsert' | 'delete';
  itemId: string;
  itemType?: SyncItemType;
  at?: number;
}

const ITEM_TYPES: readonly unknown[] = ['pinned-clip', 'ai-prompt'];

/** The readable changes of a stored list; anything else is dropped. */
export function readStoredChanges(value: unknown): StoredChange[] {
  if (!Array.isArray(value)) return [];
  const changes: StoredChange[] = [];
  for (const candidate of value) {
    if (typeof candidate !== 'object' || candidate === null) continue;
    const { kind, itemId, itemType, at } = candidate as Record<string, unknown>;
    if ((kind !== 'upsert' && kind !== 'delete') || typeof itemId !== 'string' || itemId === '') continue;
    if (itemType !== undefined && !ITEM_TYPES.includes(itemType)) continue;
    if (kind === 'upsert' && itemType === undefined) continue;
    const change: StoredChange = { kind, itemId };
    if (itemType !== undefined) change.itemType = itemType as SyncItemType;
    if (typeof at === 'number' && Number.isFinite(at)) change.at = at;
    changes.push(change);
  }
  return changes;
}

export function storedForm(change: PendingChange<unknown>): StoredChange {
  const stored: StoredChange = { kind: change.kind, itemId: change.itemId };
  if (change.itemType !== undefined) stored.itemType = change.itemType;
  if (change.at !== undefined) stored.at = change.at;
  return stored;
}

export type WriteOutcome = 'written' | 'superseded';

export class PendingWrites<T = unknown> {
  private readonly waiting = new Map<string, PendingChange<T>>();
  private readonly running = new Map<string, Promise<unknown>>();
  private readonly latest = new Map<string, number>();
  /** The latest change of each item that is on its way to the backend. */
  private readonly sending = new Map<string, PendingChange<T>>();
  private sequence = 0;

  /** `onWaitingChanged` is told whenever the set of waiting or unsettled changes changes (to keep it on disk). */
  constructor(private readonly onWaitingChanged: () => void = () => undefined) {}

  /** Keeps the change for later, replacing any older one of the same item. */
  keep(change: PendingChange<T>): void {
    this.latest.set(change.itemId, ++this.sequence);
    this.waiting.delete(change.itemId);
    this.waiting.set(change.itemId, change);
    this.onWaitingChanged();
  }

  /**
   * Keeps a push the merge decided on, unless a change of the item made later waits already;
   * answers whether it was kept.
   */
  queuePush(change: PendingChange<T>): boolean {
    const waiting = this.waiting.get(change.itemId);
    if (waiting && (waiting.kind === 'delete' || (waiting.at ?? -Infinity) > (change.at ?? -Infinity))) return false;
    this.keep(change);
    return true;
  }

  /** Takes every waiting change, in the order they were kept. */
  takeAll(): PendingChange<T>[] {
    const changes = [...this.waiting.values()];
    this.waiting.clear();
    if (changes.length > 0) this.onWaitingChanged();
    return changes;
  }

  /** Takes the waiting changes that `pick` selects, in the order they were kept. */
  take(pick: (change: PendingChange<T>) => boolean): PendingChange<T>[] {
    const taken = [...this.waiting.values()].filter(pick);
    for (const change of taken) this.waiting.delete(change.itemId);
    if (taken.length > 0) this.onWaitingChanged();
    return taken;
  }

  discardAll(): void {
    if (this.waiting.size === 0) return;
    this.waiting.clear();
    this.onWaitingChanged();
  }

  /** Every waiting change, in the order they were kept (they stay waiting). */
  list(): PendingChange<T>[] {
    return [...this.waiting.values()];
  }

  /** Walks the waiting changes in the order they were kept, without copying them; keep or take none meanwhile. */
  waitingInOrder(): IterableIterator<PendingChange<T>> {
    return this.waiting.values();
  }

  waitingChange(itemId: string): PendingChange<T> | undefined {
    return this.waiting.get(itemId);
  }

  /** The item's latest change while it is an upsert still to be written (waiting or on its way). */
  pendingUpsert(itemId: string): PendingChange<T> | undefined {
    const change = this.waiting.get(itemId) ?? this.sending.get(itemId);
    return change?.kind === 'upsert' ? change : undefined;
  }

  /**
   * The changes as the sync status file keeps them: those on their way too, until they have settled,
   * so a program killed while a write is under way sends it again rather than lose it (a write that
   * had landed is written once more, to the same effect).
   */
  get stored(): StoredChange[] {
    const changes: StoredChange[] = [];
    for (const [id, change] of this.sending) if (!this.waiting.has(id)) changes.push(storedForm(change));
    for (const change of this.waiting.values()) changes.push(storedForm(change));
    return changes;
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
  async submit(
    change: PendingChange<T>,
    send: (change: PendingChange<T>) => Promise<void>,
    keepOnFailure: (error: unknown) => boolean,
  ): Promise<WriteOutcome> {
    const [outcome] = await this.submitBatch([change], async ([only]) => send(only!), keepOnFailure);
    return outcome!;
  }

  /**
   * Sends changes of different items in one request (`send` gets those still the latest of their
   * item, once every earlier write of each has settled). Answers each change's outcome in order.
   * When the request fails, every change of it that nothing newer overtook and `keepOnFailure`
   * allows waits again, and the failure is thrown.
   */
  submitBatch(
    changes: readonly PendingChange<T>[],
    send: (changes: PendingChange<T>[]) => Promise<void>,
    keepOnFailure: (error: unknown) => boolean,
  ): Promise<WriteOutcome[]> {
    const mine = changes.map((change) => {
      const sequence = ++this.sequence;
      this.latest.set(change.itemId, sequence);
      this.sending.set(change.itemId, change);
      return sequence;
    });
    for (const change of changes) this.waiting.delete(change.itemId);
    // On its way now, and on disk so until it has settled (a quit or kill meanwhile must not lose it).
    this.onWaitingChanged();
    const isLatest = (index: number) => this.latest.get(changes[index]!.itemId) === mine[index];
    const before = Promise.all(changes.map((change) => this.running.get(change.itemId) ?? Promise.resolve()));
    const run = before.then(async (): Promise<WriteOutcome[]> => {
      const outcomes = changes.map((_, index): WriteOutcome => (isLatest(index) ? 'written' : 'superseded'));
      const current = changes.filter((_, index) => outcomes[index] === 'written');
      try {
        if (current.length > 0) await send(current);
        return outcomes;
      } catch (error) {
        let kept = false;
        changes.forEach((change, index) => {
          if (outcomes[index] !== 'written' || !isLatest(index) || !keepOnFailure(error)) return;
          this.waiting.set(change.itemId, change);
          kept = true;
        });
        if (kept) this.onWaitingChanged();
        throw error;
      } finally {
        // Settled before its outcome is seen: the item is no longer on its way.
        let settled = false;
        for (const change of changes) {
          if (this.sending.get(change.itemId) !== change) continue;
          this.sending.delete(change.itemId);
          settled = true;
        }
        if (settled) this.onWaitingChanged();
      }
    });
    const settled = run.catch(() => undefined);
    for (const change of changes) {
      const id = change.itemId;
      this.running.set(id, settled);
      void settled.then(() => {
        if (this.running.get(id) === settled) this.running.delete(id);
      });
    }
    return run;
  }

  /** Whether `change` is the latest change of its item (nothing newer was kept or sent since). */
  isLatest(change: PendingChange<T>): boolean {
    return this.waiting.get(change.itemId) === undefined && this.sending.get(change.itemId) === change;
  }

  /** The item's change on its way to the backend, if any. */
  sendingChange(itemId: string): PendingChange<T> | undefined {
    return this.sending.get(itemId);
  }

  /** Whether a write of the item has started and not settled yet. */
  isSending(itemId: string): boolean {
    return this.sending.has(itemId);
  }

  /** How many items have a write on its way. */
  get sendingCount(): number {
    return this.sending.size;
  }

  /** Settles when the write of the item on its way now, if any, has (a later one is not waited for). */
  async whenSent(itemId: string): Promise<void> {
    await this.running.get(itemId);
  }

  /** Settles when the writes on their way now have (not those started later). */
  async settledNow(): Promise<void> {
    await Promise.all([...this.running.values()]);
  }

  /** Settles when every write started so far has. */
  async idle(): Promise<void> {
    while (this.running.size > 0) await Promise.all([...this.running.values()]);
  }
}
