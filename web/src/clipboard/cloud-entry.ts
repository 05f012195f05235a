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

/** Cloud entries merged into a list one after another; the list is sorted once, at the end. */
class CloudEntryMerge {
  private list: ClipboardEntry[] | undefined;
  private readonly positions = new Map<string, number>();
  private readonly timestamps: TimestampIndex;

  constructor(private readonly entries: ClipboardEntry[]) {
    entries.forEach((entry, position) => this.positions.set(entry.id, position));
    this.timestamps = new TimestampIndex(entries);
  }

  add(cloud: CloudClipboardEntry): void {
    const { timestamps, positions, entries } = this;
    const current = this.list ?? entries;
    const position = positions.get(cloud.id);
    if (position !== undefined) {
      const existing = current[position]!;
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
      this.list ??= [...entries];
      this.list[position] = candidate;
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
    this.list ??= [...entries];
    positions.set(cloud.id, this.list.length);
    this.list.push(added);
    timestamps.move(cloud.id, undefined, added.timestamp);
  }

  /** The merged list, newest first, or the very list merged into when nothing changed. */
  result(): ClipboardEntry[] {
    return this.list ? sortNewestFirst(this.list) : this.entries;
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
  const merge = new CloudEntryMerge(entries);
  for (const cloud of clouds) merge.add(cloud);
  return merge.result();
}
