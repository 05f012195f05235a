import { describe, expect, it } from 'vitest';
import { pushBatches } from './initial-sync';
import { BURST_MESSAGES, MESSAGES_PER_SECOND, RealtimeBudget, type Clock } from './realtime-budget';

/** A clock that moves only when the budget sleeps. */
function fakeClock(): Clock & { t: number } {
  const clock = {
    t: 0,
    now: () => clock.t,
    sleep: async (ms: number) => {
      clock.t += ms;
    },
  };
  return clock;
}

describe('the realtime budget', () => {
  it.each([
    [1, 1000],
    [2, 1000],
    [3, 600],
  ])(
    'with %i devices, %i rows one at a time stay within the message rate from a fresh count on',
    async (devices, rows) => {
      const clock = fakeClock();
      const budget = new RealtimeBudget(clock);
      budget.setDevices(devices);
      const sent: number[] = [];
      for (let i = 0; i < rows; i++) {
        await budget.take(1);
        sent.push(clock.t);
      }
      // The backend's strictest view: every 5 s so far, on average under 100 messages a second.
      for (let end = 5000; end <= clock.t + 5000; end += 5000) {
        const messages = sent.filter((t) => t < end).length * devices;
        expect(messages / (end / 1000)).toBeLessThan(100);
      }
      const seconds = clock.t / 1000;
      expect(seconds).toBeGreaterThanOrEqual(((rows * devices - BURST_MESSAGES) / MESSAGES_PER_SECOND) * 0.99);
    },
  );

  it('lets a batch larger than the burst through once the bucket is full, and makes the next ones wait for it', async () => {
    const clock = fakeClock();
    const budget = new RealtimeBudget(clock);
    budget.setDevices(2);
    await budget.take(100);
    expect(clock.t).toBe(0);
    await budget.take(100);
    // 200 messages went while 150 were available: the second waits until the debt of 50 is paid and the
    // bucket is full again, 200 messages' worth of time.
    expect(clock.t).toBe(Math.ceil((200 / MESSAGES_PER_SECOND) * 1000));
  });
});

describe('merge push batches', () => {
  const row = (bytes: number, char = 'x') => ({ content: char.repeat(bytes) });
  it.each([
    ['small rows, by count', Array.from({ length: 250 }, () => row(10)), [100, 100, 50]],
    ['large rows, by bytes', Array.from({ length: 5 }, () => row(900_000)), [2, 2, 1]],
    ['a row over the byte limit, alone', [row(10), row(3_000_000), row(10)], [1, 1, 1]],
    [
      'text outside ASCII counted up to three bytes a character',
      Array.from({ length: 3 }, () => row(400_000, 'é')),
      [1, 1, 1],
    ],
  ])('%s', (_name, rows, sizes) => {
    const batches = pushBatches(rows);
    expect(batches.map((b) => b.length)).toEqual(sizes);
    expect(batches.flat()).toEqual(rows);
  });
});
