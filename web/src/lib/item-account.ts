// Whose account a pinned entry or prompt belongs to, and where it may be written. The stores mark
// an item with the signed-in account the moment it is created or changed, before sync sees the
// change; sync writes an item only to its own account, or to the first account that signs in when
// it was made while nobody was. An item of another account stays on this device untouched until
// that account signs in again. A row read from an account, or written to it, makes the item that
// account's; an unpinned entry is nobody's. The marks stay on this device: rows never carry them.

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

/**
 * Whether the item may be written to (or taken from, or replaced by rows of) `userId`'s account;
 * with no account, whether it is nobody's.
 */
export function mayWriteTo(item: { metadata?: AccountMarks }, userId: string | undefined): boolean {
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

/**
 * The item no longer in step with a row nor anyone's: an entry unpinned (its row is deleted); pinned
 * again, it becomes the signed-in account's. Answers the same object when nothing changes.
 */
export function released<T extends { metadata?: M }, M extends AccountMarks>(item: T): T {
  let result = item;
  if (item.metadata?.isSynced !== undefined || item.metadata?.syncedUserId !== undefined) {
    const { isSynced: _dropped, syncedUserId: _account, ...metadata } = item.metadata;
    result = { ...item, metadata: metadata as M };
  }
  return unclaimed(result);
}

/**
 * The account marks of an item in step with a row of `account`: a row read from an account, or
 * written to it, makes the item that account's.
 */
export function rowAccountMarks(account: string): { syncedUserId: string; ownerUserId: string };
export function rowAccountMarks(account: string | undefined): Pick<AccountMarks, 'syncedUserId' | 'ownerUserId'>;
export function rowAccountMarks(account: string | undefined): Pick<AccountMarks, 'syncedUserId' | 'ownerUserId'> {
  return { syncedUserId: account, ownerUserId: account };
}

/**
 * Sets the account marks of `merged`, an item's metadata as a row of `account` gives it over what
 * this device held (`before`): marks that came in the row are another device's and go; the item
 * keeps its owner here, or becomes the row's account's.
 */
export function takeRowAccount(
  merged: AccountMarks,
  before: AccountMarks | undefined,
  account: string | undefined,
): void {
  delete merged.syncedUserId;
  delete merged.ownerUserId;
  if (before?.ownerUserId !== undefined) merged.ownerUserId = before.ownerUserId;
  if (account !== undefined) {
    merged.syncedUserId = account;
    merged.ownerUserId = account;
  }
}

/** Takes this device's account marks out of an item's metadata bound for a row: which account it is of is this device's own business. */
export function withoutDeviceMarks(metadata: AccountMarks): void {
  delete metadata.syncedUserId;
  delete metadata.ownerUserId;
}

/**
 * Whether a row is of `userId`'s account. The feed hands on deletes of any account's rows (it
 * cannot filter them as it does inserts and updates): only the signed-in account's count.
 */
export function isRowOf(row: { user_id?: unknown }, userId: string | null): boolean {
  return row.user_id === userId;
}

/** Where the signed-in account is read from; nobody is signed in when it answers null. */
export type SignedInAccount = () => string | null;

export const nobodySignedIn: SignedInAccount = () => null;
