// The merge rule for a pinned entry that arrives from the cloud.
import { takeRowAccount } from '../lib/item-account';
import { largestTimestamp, sortNewestFirst } from './history';
import type { ClipboardEntry, ClipboardMetadata, CloudClipboardEntry } from './types';

const METADATA_FIELDS = [
  'imageWidth',
  'imageHeight',
  'mimeType',
  'isThumbnail',
  'thumbnailSize',
  'originalSize',
  'originalImageData',
  'imageDigest',
  'isSynced',
  'cloudUpdatedAt',
  'syncedUserId',
  'ownerUserId',
] as const satisfies readonly (keyof ClipboardMetadata)[];

function isValidTimestamp(value: number | undefined): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0;
}

/**
 * Capture times of a list being merged into, kept unique as entries are added or moved. With
 * `asked`, only the owners of those times are looked up in the list: a merge that asks about no
 * other time (a few entries merged into a long list) answers as if all of them were.
 */
class TimestampIndex {
  private readonly owners = new Map<number, string>();
  private largest = 0;

  /** With `entries`, indexes them at once; without, `note` is given the list's entries in order. */
  constructor(entries?: readonly ClipboardEntry[], asked?: ReadonlySet<number>) {
    if (entries === undefined) return;
    // The last entry of a time owns it, as a lookup filled in list order holds it.
    if (asked === undefined) for (const entry of entries) this.owners.set(entry.timestamp, entry.id);
    else for (const entry of entries) if (asked.has(entry.timestamp)) this.owners.set(entry.timestamp, entry.id);
    this.largest = largestTimestamp(entries);
  }

  /** Indexes the list's next entry (for an index built step by step). */
  note(entry: ClipboardEntry): void {
    this.owners.set(entry.timestamp, entry.id);
    if (entry.timestamp > this.largest) this.largest = entry.timestamp;
  }

  /**
   * The preferred timestamp when it is valid and no other entry has it; otherwise one above the
   * largest timestamp present (the merged entry's own included), or the clock when there is none.
   */
  resolve(preferred: number | undefined, id: string): number {
    if (isValidTimestamp(preferred)) {
      const owner = this.owners.get(preferred);
      if (owner === undefined || owner === id) return preferred;
    }
    return this.largest > 0 ? this.largest + 1 : Date.now();
  }

  move(id: string, from: number | undefined, to: number): void {
    if (from !== undefined && this.owners.get(from) === id) this.owners.delete(from);
    this.owners.set(to, id);
    if (to > this.largest) this.largest = to;
  }
}

function mergeMetadata(existing: ClipboardEntry | undefined, cloud: CloudClipboardEntry): ClipboardMetadata {
  const kept: ClipboardMetadata = { ...existing?.metadata };
  if (existing && (existing.content !== cloud.content || existing.contentType !== cloud.contentType)) {
    // What described the replaced image says nothing of the new one: a stale digest would match
    // captures of the old image, a stale full-size image would be written in place of the new one.
    delete kept.imageDigest;
    delete kept.originalImageData;
  }
  const merged: ClipboardMetadata = { ...kept, ...cloud.metadata, isSynced: true };
  if (typeof cloud.cloudUpdatedAt === 'string' && cloud.cloudUpdatedAt !== '')
    merged.cloudUpdatedAt = cloud.cloudUpdatedAt;
  takeRowAccount(merged, existing?.metadata, cloud.syncedUserId);
  return merged;
}

function sameEntry(a: ClipboardEntry, b: ClipboardEntry): boolean {
  if (
    a.id !== b.id ||
    a.timestamp !== b.timestamp ||
    a.content !== b.content ||
    a.contentType !== b.contentType ||
    a.pinned !== b.pinned ||
    a.sortOrder !== b.sortOrder
  ) {
    return false;
  }
  const ma = a.metadata ?? {};
  const mb = b.metadata ?? {};
  return METADATA_FIELDS.every((field) => ma[field] === mb[field]);
}

/** A new list with the cloud entry merged in, or the very same list when nothing changes. */
export function mergeCloudClipboardEntry(entries: ClipboardEntry[], cloud: CloudClipboardEntry): ClipboardEntry[] {
  return mergeCloudClipboardEntries(entries, [cloud]);
}

/** An entry of the list being merged into: its current version, and the object the last list holds for it. */
interface Slot {
  entry: ClipboardEntry;
  /** Undefined for an entry added since the last result. */
  listed: ClipboardEntry | undefined;
}

/**
 * Cloud entries merged into a list one after another; the list is sorted once per result. The
 * lookups by id and by time are built once and kept while each batch is merged into the list the
 * last one produced: a merge of thousands of entries in chunks does not rebuild them per chunk.
 */
class CloudEntryMerge {
  private readonly slots = new Map<string, Slot>();
  private readonly timestamps: TimestampIndex;
  /** Lookups of a few entries only (`only`): not continued. */
  private readonly sparse: boolean = false;
  /** The last list's objects that changed since, by what replaces them. */
  private readonly replaced = new Map<ClipboardEntry, ClipboardEntry>();
  private readonly touched = new Set<Slot>();
  private added: Slot[] = [];

  /**
   * With `only`, the lookups hold just what merging those entries looks up (their ids, and the times
   * they may take): such a merge takes those entries and no others, and is not continued.
   */
  constructor(
    private list: ClipboardEntry[],
    only?: readonly CloudClipboardEntry[] | 'in-steps',
  ) {
    if (only === 'in-steps') {
      // Filled by `lookupSteps`.
      this.timestamps = new TimestampIndex();
      return;
    }
    if (only === undefined) {
      for (const entry of list) this.slots.set(entry.id, { entry, listed: entry });
      this.timestamps = new TimestampIndex(list);
      return;
    }
    const ids = new Set<string>();
    for (const cloud of only) ids.add(cloud.id);
    for (const entry of list) if (ids.has(entry.id)) this.slots.set(entry.id, { entry, listed: entry });
    // The times `add` asks about: those the entries bring, and those their entries here have now.
    // Any other it asks about is one an entry of this merge took, which it records itself.
    const asked = new Set<number>();
    for (const cloud of only) if (isValidTimestamp(cloud.timestamp)) asked.add(cloud.timestamp);
    for (const slot of this.slots.values()) asked.add(slot.entry.timestamp);
    this.timestamps = new TimestampIndex(list, asked);
    this.sparse = true;
  }

  /** Builds the lookups of the whole list (a merge made `'in-steps'`), yielding every `LOOKUP_STEP` entries. */
  *lookupSteps(): Generator<void, void> {
    let done = 0;
    for (const entry of this.list) {
      if (++done % LOOKUP_STEP === 0) yield;
      this.slots.set(entry.id, { entry, listed: entry });
      this.timestamps.note(entry);
    }
  }

  /** Whether the next batch can be merged by this merge: the list is the one it last answered. */
  continues(list: ClipboardEntry[]): boolean {
    return !this.sparse && list === this.list;
  }

  add(cloud: CloudClipboardEntry): void {
    const { timestamps } = this;
    const slot = this.slots.get(cloud.id);
    if (slot) {
      const existing = slot.entry;
      const candidate: ClipboardEntry = {
        ...existing,
        timestamp: timestamps.resolve(cloud.timestamp ?? existing.timestamp, cloud.id),
        content: cloud.content,
        contentType: cloud.contentType,
        pinned: true,
        metadata: mergeMetadata(existing, cloud),
      };
      if (cloud.sortOrder === undefined) delete candidate.sortOrder;
      else candidate.sortOrder = cloud.sortOrder;
      if (sameEntry(candidate, existing)) return;
      slot.entry = candidate;
      if (slot.listed) this.replaced.set(slot.listed, candidate);
      this.touched.add(slot);
      timestamps.move(cloud.id, existing.timestamp, candidate.timestamp);
      return;
    }
    const added: ClipboardEntry = {
      id: cloud.id,
      timestamp: timestamps.resolve(cloud.timestamp, cloud.id),
      content: cloud.content,
      contentType: cloud.contentType,
      pinned: true,
      metadata: mergeMetadata(undefined, cloud),
    };
    if (cloud.sortOrder !== undefined) added.sortOrder = cloud.sortOrder;
    const fresh: Slot = { entry: added, listed: undefined };
    this.slots.set(cloud.id, fresh);
    this.added.push(fresh);
    this.touched.add(fresh);
    timestamps.move(cloud.id, undefined, added.timestamp);
  }

  /** The merged list, newest first, or the very list merged into when nothing changed. */
  result(): ClipboardEntry[] {
    if (this.touched.size === 0) return this.list;
    const { replaced } = this;
    const kept = replaced.size === 0 ? this.list : this.list.map((entry) => replaced.get(entry) ?? entry);
    const added = this.added.map((slot) => slot.entry);
    for (const slot of this.touched) slot.listed = slot.entry;
    replaced.clear();
    this.touched.clear();
    this.added = [];
    // Most merges change entries in place, times kept: those stay in order, and the added entries
    // are merged in (what a stable sort of the list with them at its end gives).
    this.list = inNewestFirstOrder(kept)
      ? mergeNewestFirst(kept, sortNewestFirst(added))
      : sortNewestFirst([...kept, ...added]);
    return this.list;
  }
}

/** Two lists in newest-first order as one, in that order; of entries of one time, those of `list` first. */
function mergeNewestFirst(list: readonly ClipboardEntry[], added: readonly ClipboardEntry[]): ClipboardEntry[] {
  const merged: ClipboardEntry[] = [];
  let at = 0;
  for (const entry of added) {
    while (at < list.length && !(entry.timestamp > list[at]!.timestamp)) merged.push(list[at++]!);
    merged.push(entry);
  }
  while (at < list.length) merged.push(list[at++]!);
  return merged;
}

/** Whether no entry is newer than the one before it (what sorting newest first leaves as it is). */
function inNewestFirstOrder(entries: readonly ClipboardEntry[]): boolean {
  for (let index = 1; index < entries.length; index++) {
    if (!(entries[index]!.timestamp <= entries[index - 1]!.timestamp)) return false;
  }
  return true;
}

/**
 * A new list with the cloud entries merged in one after another, or the very same list when
 * nothing changes; sorted once, however many entries arrive.
 */
export function mergeCloudClipboardEntries(
  entries: ClipboardEntry[],
  clouds: readonly CloudClipboardEntry[],
): ClipboardEntry[] {
  // Lookups of just these entries: a few merged into thousands look at each entry of the list once
  // or twice, and build no lookup of the whole list.
  const merge = new CloudEntryMerge(entries, clouds);
  for (const cloud of clouds) merge.add(cloud);
  return merge.result();
}

/** Entries of the list indexed between two chances to pause, when the lookups are built in steps. */
const LOOKUP_STEP = 500;

/** A merge of chunks (see `chunkedCloudEntryMerge`). */
export interface ChunkedCloudEntryMerge {
  (entries: ClipboardEntry[], clouds: readonly CloudClipboardEntry[]): ClipboardEntry[];
  /**
   * Builds the lookups of `entries` ahead of the first chunk, calling `maybePause` between steps; a
   * first chunk merged into another list (it changed meanwhile) builds them afresh.
   */
  prepare(entries: ClipboardEntry[], maybePause: () => Promise<unknown>): Promise<void>;
}

/**
 * `mergeCloudClipboardEntries` for a run of chunks: a chunk merged into the list that the previous
 * chunk produced reuses that chunk's lookups; any other list starts afresh.
 */
export function chunkedCloudEntryMerge(): ChunkedCloudEntryMerge {
  let merge: CloudEntryMerge | undefined;
  const chunked = (entries: ClipboardEntry[], clouds: readonly CloudClipboardEntry[]) => {
    if (!merge?.continues(entries)) merge = new CloudEntryMerge(entries);
    for (const cloud of clouds) merge.add(cloud);
    return merge.result();
  };
  chunked.prepare = async (entries: ClipboardEntry[], maybePause: () => Promise<unknown>) => {
    const building = new CloudEntryMerge(entries, 'in-steps');
    const steps = building.lookupSteps();
    while (!steps.next().done) await maybePause();
    merge = building;
  };
  return chunked;
}
