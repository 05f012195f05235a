// The merge rule for a pinned entry that arrives from the cloud.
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
] as const satisfies readonly (keyof ClipboardMetadata)[];

function isValidTimestamp(value: number | undefined): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0;
}

/** Capture times of a list being merged into, kept unique as entries are added or moved. */
class TimestampIndex {
  private readonly owners = new Map<number, string>();
  private largest = 0;

  constructor(entries: readonly ClipboardEntry[]) {
    for (const entry of entries) this.owners.set(entry.timestamp, entry.id);
    this.largest = largestTimestamp(entries);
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
  if (typeof cloud.cloudUpdatedAt === 'string' && cloud.cloudUpdatedAt !== '') merged.cloudUpdatedAt = cloud.cloudUpdatedAt;
  // Another device's own marks travel in the row; the account is this device's to record.
  delete merged.syncedUserId;
  if (cloud.syncedUserId !== undefined) merged.syncedUserId = cloud.syncedUserId;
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
  /** The last list's objects that changed since, by what replaces them. */
  private readonly replaced = new Map<ClipboardEntry, ClipboardEntry>();
  private readonly touched = new Set<Slot>();
  private added: Slot[] = [];

  constructor(private list: ClipboardEntry[]) {
    for (const entry of list) this.slots.set(entry.id, { entry, listed: entry });
    this.timestamps = new TimestampIndex(list);
  }

  /** Whether the next batch can be merged by this merge: the list is the one it last answered. */
  continues(list: ClipboardEntry[]): boolean {
    return list === this.list;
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
    const list = replaced.size === 0 ? [...this.list] : this.list.map((entry) => replaced.get(entry) ?? entry);
    for (const slot of this.added) list.push(slot.entry);
    for (const slot of this.touched) slot.listed = slot.entry;
    replaced.clear();
    this.touched.clear();
    this.added = [];
    this.list = sortNewestFirst(list);
    return this.list;
  }
}

/**
 * A new list with the cloud entries merged in one after another, or the very same list when
 * nothing changes; sorted once, however many entries arrive.
 */
export function mergeCloudClipboardEntries(
  entries: ClipboardEntry[],
  clouds: readonly CloudClipboardEntry[],
): ClipboardEntry[] {
  return chunkedCloudEntryMerge()(entries, clouds);
}

/**
 * `mergeCloudClipboardEntries` for a run of chunks: a chunk merged into the list that the previous
 * chunk produced reuses that chunk's lookups; any other list starts afresh.
 */
export function chunkedCloudEntryMerge(): (entries: ClipboardEntry[], clouds: readonly CloudClipboardEntry[]) => ClipboardEntry[] {
  let merge: CloudEntryMerge | undefined;
  return (entries, clouds) => {
    if (!merge?.continues(entries)) merge = new CloudEntryMerge(entries);
    for (const cloud of clouds) merge.add(cloud);
    return merge.result();
  };
}
