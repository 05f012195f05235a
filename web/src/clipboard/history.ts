// The insert rule of the clipboard history and the page's timestamp generator.
import { sameImageDigest } from '../lib/image-digest';
import type { AddEntryOptions, ClipboardContentType, ClipboardEntry, ClipboardMetadata } from './types';

export type TimestampSource = (largestExisting: number) => number;
export type IdSource = () => string;

/**
 * Timestamps strictly above every timestamp in the list and every earlier answer, also within
 * one millisecond and when the wall clock goes back.
 */
export function createTimestampGenerator(now: () => number = () => Date.now()): TimestampSource {
  let lastTimestamp = 0;
  return (largestExisting) => {
    if (largestExisting > lastTimestamp) lastTimestamp = largestExisting;
    const clock = now();
    lastTimestamp = clock <= lastTimestamp ? lastTimestamp + 1 : clock;
    return lastTimestamp;
  };
}

/** One generator per page, shared by every insert. */
export const nextEntryTimestamp: TimestampSource = createTimestampGenerator();

export function largestTimestamp(entries: readonly ClipboardEntry[]): number {
  let largest = 0;
  for (const entry of entries) if (entry.timestamp > largest) largest = entry.timestamp;
  return largest;
}

export function stripLegacyClipboardEntryLabel(entry: ClipboardEntry): ClipboardEntry {
  if (!Object.hasOwn(entry, 'label')) return { ...entry };
  const { label: _label, ...rest } = entry;
  return rest;
}

/** Newest first; a stable sort. */
export function sortNewestFirst(entries: ClipboardEntry[]): ClipboardEntry[] {
  return entries.sort((a, b) => b.timestamp - a.timestamp);
}

/**
 * Whether an entry holds the content being inserted. Images are compared by the digest of their
 * full-size pixels when both sides have one (different images can share a thumbnail), else by
 * their thumbnail: entries from the cloud and older stored ones carry no digest.
 */
function holdsSameContent(
  entry: ClipboardEntry,
  content: string,
  contentType: ClipboardContentType,
  metadata: ClipboardMetadata | undefined,
): boolean {
  if (entry.contentType !== contentType) return false;
  if (contentType === 'image') {
    const same = sameImageDigest(entry.metadata?.imageDigest, metadata?.imageDigest);
    if (same !== undefined) return same;
  }
  return entry.content === content;
}

export function addClipboardEntryToHistory(
  entries: readonly ClipboardEntry[],
  content: string,
  contentType: ClipboardContentType,
  metadata: ClipboardMetadata | undefined,
  options: AddEntryOptions,
  timestampSource: TimestampSource,
  idSource: IdSource,
): { entries: ClipboardEntry[]; entry: ClipboardEntry } {
  const index = entries.findIndex((entry) => holdsSameContent(entry, content, contentType, metadata));
  const timestamp = timestampSource(largestTimestamp(entries));
  const list = [...entries];
  let entry: ClipboardEntry;
  if (index >= 0) {
    const found = stripLegacyClipboardEntryLabel(list[index]!);
    entry = { ...found, timestamp, pinned: options.pinned ?? found.pinned };
    list[index] = entry;
  } else {
    entry = { id: options.id ?? idSource(), timestamp, content, contentType, pinned: options.pinned ?? false };
    if (metadata !== undefined) entry.metadata = metadata;
    list.push(entry);
  }
  return { entries: sortNewestFirst(list), entry };
}
