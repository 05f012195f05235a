import { describe, expect, it } from 'vitest';
import {
  belongsToOtherAccount,
  claimed,
  mayWriteTo,
  ownerOf,
  released,
  takeRowAccount,
  unclaimed,
  type AccountMarks,
} from './item-account';

const item = (metadata?: AccountMarks) => ({ id: 'x', ...(metadata ? { metadata } : {}) });

describe('whose account an item belongs to and where it may be written', () => {
  // marks | owner | may go to ana | may go to bob
  const cases: [string, AccountMarks | undefined, string | undefined, boolean, boolean][] = [
    ['made while nobody was signed in', undefined, undefined, true, true],
    ['no marks at all', {}, undefined, true, true],
    ['made or changed while ana was signed in', { ownerUserId: 'ana' }, 'ana', true, false],
    ['synced with ana before owners were recorded', { isSynced: true, syncedUserId: 'ana' }, 'ana', true, false],
    ['a synced account without the synced flag says nothing', { syncedUserId: 'ana' }, undefined, true, true],
    [
      'the owner counts over the synced account',
      { ownerUserId: 'bob', isSynced: true, syncedUserId: 'ana' },
      'bob',
      false,
      true,
    ],
    ['an empty owner is none', { ownerUserId: '' }, undefined, true, true],
  ];
  it.each(cases)('%s', (_, marks, owner, toAna, toBob) => {
    expect(ownerOf(item(marks))).toBe(owner);
    expect([mayWriteTo(item(marks), 'ana'), mayWriteTo(item(marks), 'bob')]).toEqual([toAna, toBob]);
    expect(belongsToOtherAccount(item(marks), 'ana')).toBe(!toAna);
  });
});

describe('marking an item with the signed-in account', () => {
  // marks before | signed in | owner after
  const cases: [string, AccountMarks | undefined, string | null, string | undefined][] = [
    ['a new item while ana is signed in is hers', undefined, 'ana', 'ana'],
    ['nothing is marked while nobody is signed in', undefined, null, undefined],
    ["ana's item changed while bob is signed in stays hers", { ownerUserId: 'ana' }, 'bob', 'ana'],
    ['an item synced with ana stays hers under bob', { isSynced: true, syncedUserId: 'ana' }, 'bob', 'ana'],
    ['an unowned item changed while bob is signed in is his', { isSynced: false }, 'bob', 'bob'],
  ];
  it.each(cases)('%s', (_, marks, account, owner) => {
    const before = item(marks);
    const after = claimed(before, account);
    expect(ownerOf(after)).toBe(owner);
    // Nothing changed: the same object, so a store change is not made for it.
    if (ownerOf(before) === owner) expect(after).toBe(before);
    expect(before.metadata).toEqual(marks);
  });

  it('unclaiming drops only the owner', () => {
    const owned = item({ ownerUserId: 'ana', isSynced: true, syncedUserId: 'ana' });
    expect(unclaimed(owned).metadata).toEqual({ isSynced: true, syncedUserId: 'ana' });
    const none = item({ isSynced: true });
    expect(unclaimed(none)).toBe(none);
  });
});

describe('the account of an item taken from a row', () => {
  // marks here before | marks the row brought | row's account | marks after
  const cases: [string, AccountMarks | undefined, AccountMarks, string | undefined, AccountMarks][] = [
    ["a new item is the row account's", undefined, {}, 'ana', { syncedUserId: 'ana', ownerUserId: 'ana' }],
    [
      "another device's marks in the row go",
      undefined,
      { isSynced: true, syncedUserId: 'bob', ownerUserId: 'bob' },
      'ana',
      { isSynced: true, syncedUserId: 'ana', ownerUserId: 'ana' },
    ],
    [
      'an item of no row keeps its owner here',
      { ownerUserId: 'ana' },
      { ownerUserId: 'bob' },
      undefined,
      { ownerUserId: 'ana' },
    ],
    [
      'the row account wins over the owner here',
      { ownerUserId: 'bob' },
      {},
      'ana',
      { ownerUserId: 'ana', syncedUserId: 'ana' },
    ],
  ];
  it.each(cases)('%s', (_, before, fromRow, account, after) => {
    const merged = { ...fromRow };
    takeRowAccount(merged, before, account);
    expect(merged).toEqual(after);
  });

  it("an unpinned entry is in step with no row and nobody's", () => {
    const synced = item({ ownerUserId: 'ana', isSynced: true, syncedUserId: 'ana' });
    expect(released(synced).metadata).toEqual({});
    expect(ownerOf(released(synced))).toBeUndefined();
    const none = item({});
    expect(released(none)).toBe(none);
  });
});
