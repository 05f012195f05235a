import { describe, expect, it } from 'vitest';
import { PendingWrites, readStoredChanges, storedForm, type PendingChange } from './pending-writes';

const upsert = (itemId: string, item: string): PendingChange<string> => ({
  kind: 'upsert',
  itemId,
  itemType: 'pinned-clip',
  item,
});

function deferred(): { promise: Promise<void>; resolve: () => void; reject: (error: Error) => void } {
  let resolve!: () => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('pending writes', () => {
  it('keeps the latest change per item, in the order first kept', () => {
    const writes = new PendingWrites<string>();
    writes.keep(upsert('a', 'a1'));
    writes.keep(upsert('b', 'b1'));
    writes.keep(upsert('a', 'a2'));
    writes.keep({ kind: 'delete', itemId: 'b' });
    expect(writes.isWaitingDelete('b')).toBe(true);
    expect(writes.takeAll()).toEqual([upsert('a', 'a2'), { kind: 'delete', itemId: 'b' }]);
    expect(writes.size).toBe(0);
  });

  it('keeps a change on its way among the stored ones until its write has settled', async () => {
    let told = 0;
    const writes = new PendingWrites<string>(() => void told++);
    const landing = deferred();
    const failing = deferred();
    const sent = writes.submit(
      upsert('a', 'a1'),
      () => landing.promise,
      () => true,
    );
    const refused = writes.submit(
      { kind: 'delete', itemId: 'b' },
      () => failing.promise,
      () => false,
    );
    // Each one on its way is told at once, so it reaches the disk before its answer comes.
    expect(told).toBe(2);
    writes.keep(upsert('c', 'c1'));
    await tick();
    // A kill now would find all three on disk.
    expect(writes.stored.map((change) => change.itemId)).toEqual(['a', 'b', 'c']);
    const before = told;
    landing.resolve();
    failing.reject(new Error('refused for good'));
    await sent;
    await refused.catch(() => undefined);
    expect(writes.stored.map((change) => change.itemId)).toEqual(['c']);
    expect(told).toBeGreaterThan(before);
  });

  it('sends only the latest of changes made at once', async () => {
    const writes = new PendingWrites<string>();
    const sent: string[] = [];
    const send = async (change: PendingChange<string>) => void sent.push(change.kind === 'upsert' ? change.item! : '-');
    const outcomes = await Promise.all(
      ['a1', 'a2', 'a3'].map((item) => writes.submit(upsert('a', item), send, () => true)),
    );
    expect(outcomes).toEqual(['superseded', 'superseded', 'written']);
    expect(sent).toEqual(['a3']);
  });

  it('runs writes of one item one after another and drops the ones a newer change overtook', async () => {
    const writes = new PendingWrites<string>();
    const sent: string[] = [];
    const first = deferred();
    const send = async (change: PendingChange<string>) => {
      if (change.kind === 'upsert' && change.item === 'a1') await first.promise;
      sent.push(change.kind === 'upsert' ? change.item! : 'delete');
    };
    const w1 = writes.submit(upsert('a', 'a1'), send, () => true);
    await tick();
    const w2 = writes.submit(upsert('a', 'a2'), send, () => true);
    const w3 = writes.submit(upsert('a', 'a3'), send, () => true);
    const other = writes.submit(upsert('b', 'b1'), send, () => true);
    await other;
    expect(sent).toEqual(['b1']);
    first.resolve();
    expect(await Promise.all([w1, w2, w3])).toEqual(['written', 'superseded', 'written']);
    expect(sent).toEqual(['b1', 'a1', 'a3']);
  });

  it('a write that failed waits for the next flush unless a newer change of the item came', async () => {
    const writes = new PendingWrites<string>();
    const failing = async () => {
      throw new Error('offline');
    };
    await expect(writes.submit(upsert('a', 'a1'), failing, () => true)).rejects.toThrow('offline');
    await expect(writes.submit(upsert('b', 'b1'), failing, () => false)).rejects.toThrow('offline');
    expect(writes.takeAll()).toEqual([upsert('a', 'a1')]);

    const gate = deferred();
    const slow = async () => {
      await gate.promise;
      throw new Error('offline');
    };
    const stale = writes.submit(upsert('c', 'c1'), slow, () => true);
    await tick();
    writes.keep(upsert('c', 'c2'));
    gate.resolve();
    await expect(stale).rejects.toThrow('offline');
    expect(writes.takeAll()).toEqual([upsert('c', 'c2')]);
    await writes.idle();
  });

  it("a merge's push waits unless a later change of the item waits already, and counts as pending until written", async () => {
    const writes = new PendingWrites<string>();
    const at = (change: PendingChange<string>, when: number) => ({ ...change, at: when });
    writes.keep(at(upsert('a', 'edited later'), 20));
    writes.keep({ kind: 'delete', itemId: 'b', at: 5 });
    expect(writes.queuePush(at(upsert('a', 'merge'), 10))).toBe(false);
    expect(writes.queuePush(at(upsert('b', 'merge'), 10))).toBe(false);
    expect(writes.queuePush(at(upsert('c', 'merge'), 10))).toBe(true);
    expect(writes.stored).toEqual([
      { kind: 'upsert', itemId: 'a', itemType: 'pinned-clip', at: 20 },
      { kind: 'delete', itemId: 'b', at: 5 },
      { kind: 'upsert', itemId: 'c', itemType: 'pinned-clip', at: 10 },
    ]);

    // One request for several items: each is pending until it settles, and a newer change of one
    // of them while the request runs stays the item's latest.
    const gate = deferred();
    const sent: string[][] = [];
    const batch = [writes.waitingChange('a')!, writes.waitingChange('c')!];
    const request = writes.submitBatch(
      batch,
      async (changes) => {
        sent.push(changes.map((change) => change.itemId));
        await gate.promise;
      },
      () => true,
    );
    await tick();
    expect(writes.pendingUpsert('c')).toBe(batch[1]);
    expect(writes.pendingUpsert('b')).toBeUndefined();
    expect(writes.isLatest(batch[0]!)).toBe(true);
    writes.keep(at(upsert('c', 'edited meanwhile'), 30));
    expect(writes.isLatest(batch[1]!)).toBe(false);
    gate.resolve();
    expect(await request).toEqual(['written', 'written']);
    expect(sent).toEqual([['a', 'c']]);
    expect(writes.pendingUpsert('a')).toBeUndefined();
    expect(writes.pendingUpsert('c')).toEqual(at(upsert('c', 'edited meanwhile'), 30));
  });

  it('a failed request puts back only the changes nothing newer overtook', async () => {
    const writes = new PendingWrites<string>();
    const gate = deferred();
    const request = writes.submitBatch(
      [upsert('a', 'a1'), upsert('b', 'b1')],
      async () => {
        await gate.promise;
        throw new Error('offline');
      },
      () => true,
    );
    await tick();
    writes.keep(upsert('b', 'b2'));
    gate.resolve();
    await expect(request).rejects.toThrow('offline');
    expect(writes.takeAll()).toEqual([upsert('b', 'b2'), upsert('a', 'a1')]);
  });
});

describe('waiting changes read back from the status file', () => {
  it('takes the readable ones and drops the rest', () => {
    const stored = [
      { kind: 'upsert', itemId: 'a', itemType: 'pinned-clip', at: 5 },
      { kind: 'delete', itemId: 'b' },
      { kind: 'delete', itemId: 'c', itemType: 'ai-prompt', at: 'soon' },
      { kind: 'upsert', itemId: 'd' },
      { kind: 'rename', itemId: 'e' },
      { kind: 'upsert', itemId: '', itemType: 'ai-prompt' },
      { kind: 'upsert', itemId: 'f', itemType: 'table' },
      null,
      'g',
    ];
    expect(readStoredChanges(stored)).toEqual([
      { kind: 'upsert', itemId: 'a', itemType: 'pinned-clip', at: 5 },
      { kind: 'delete', itemId: 'b' },
      { kind: 'delete', itemId: 'c', itemType: 'ai-prompt' },
    ]);
    expect(readStoredChanges({ a: 1 })).toEqual([]);
  });

  it('keeps a change in the form it is read back in', () => {
    const change: PendingChange<string> = {
      kind: 'upsert',
      itemId: 'a',
      itemType: 'ai-prompt',
      item: 'the prompt',
      at: 7,
    };
    expect(readStoredChanges(JSON.parse(JSON.stringify([storedForm(change)])))).toEqual([
      { kind: 'upsert', itemId: 'a', itemType: 'ai-prompt', at: 7 },
    ]);
  });
});
