// Whose account a pinned entry or prompt belongs to, and where it may be written. The stores mark
// an item with the signed-in account the moment it is created or changed, before sync sees the
// change; sync writes an item only to its own account, or to the first account that signs in when
// it was made while nobody was. An item of another account stays on this device untouched until
// that account signs in again.

/** The marks an item carries (a pinned entry's or prompt's metadata). */
export interface AccountMarks {
  /** The account the item was made or changed in; this device's own mark, never sent. */
  ownerUserId?: string;
  /** Set while the item is in step with a cloud row. */
  isSynced?: boolean;
  /** The account of that row. */
  syncedUserId?: string;
}

/**
 * The account the item belongs to; none for one made while nobody was signed in. Items stored
 * before owners were recorded count as their synced account's.
 */
export function ownerOf(item: { metadata?: AccountMarks }): string | undefined {
  const marks = item.metadata;
  if (marks === undefined) return undefined;
  if (typeof marks.ownerUserId === 'string' && marks.ownerUserId !== '') return marks.ownerUserId;
  return marks.isSynced === true && typeof marks.syncedUserId === 'string' && marks.syncedUserId !== ''
    ? marks.syncedUserId
    : undefined;
}

/** Whether the item may be written to (or taken from, or replaced by rows of) `userId`'s account. */
export function mayWriteTo(item: { metadata?: AccountMarks }, userId: string): boolean {
  const owner = ownerOf(item);
  return owner === undefined || owner === userId;
}

/** Whether the item belongs to an account other than `userId`'s. */
export function belongsToOtherAccount(item: { metadata?: AccountMarks }, userId: string): boolean {
  return !mayWriteTo(item, userId);
}

/**
 * The item marked with `account` (the one signed in now) when it has no owner yet; an item that
 * has one keeps it, and nothing is marked while nobody is signed in. Answers the same object when
 * nothing changes.
 */
export function claimed<T extends { metadata?: M }, M extends AccountMarks>(item: T, account: string | null): T {
  if (account === null || account === '' || ownerOf(item) !== undefined) return item;
  return { ...item, metadata: { ...item.metadata, ownerUserId: account } as M };
}

/** The item without an owner (an unpinned entry is no account's: it is neither kept nor synced). */
export function unclaimed<T extends { metadata?: M }, M extends AccountMarks>(item: T): T {
  if (item.metadata?.ownerUserId === undefined) return item;
  const { ownerUserId: _owner, ...rest } = item.metadata;
  return { ...item, metadata: rest as M };
}

/** Where the signed-in account is read from; nobody is signed in when it answers null. */
export type SignedInAccount = () => string | null;

export const nobodySignedIn: SignedInAccount = () => null;
