// Writes paced to the hosted backend's realtime message rate. Every written row becomes one change message
// for each subscribed device of the account (the writer's own feed included), and the project may send
// about 100 a second averaged over up to a minute, the first five seconds of a fresh count included (under
// 500 then). Above it the backend skips changes silently, for every subscriber. The budget keeps this
// program's own messages at 60 a second with a burst of 150, whatever the number of devices.
import type { SupabaseClient } from '@supabase/supabase-js';
import { DEVICES_TABLE } from './types';

export const MESSAGES_PER_SECOND = 60;
export const BURST_MESSAGES = 150;

export interface Clock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

const realClock: Clock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

/** A token bucket of rows: `take` waits until the rows fit the budget. */
export class RealtimeBudget {
  private devices = 1;
  private available: number;
  private refilledAt: number;
  /** Takes wait in turn, so a large one is not starved by small ones. */
  private turn: Promise<void> = Promise.resolve();

  constructor(private readonly clock: Clock = realClock) {
    this.available = BURST_MESSAGES;
    this.refilledAt = clock.now();
  }

  /** How many devices receive each change (at least one). */
  setDevices(count: number): void {
    this.devices = Math.max(1, Math.floor(count));
  }

  get rowsPerSecond(): number {
    return MESSAGES_PER_SECOND / this.devices;
  }

  /** Waits until writing `rows` rows stays within the budget, then counts them. */
  take(rows: number): Promise<void> {
    const run = this.turn.then(() => this.takeNow(rows));
    this.turn = run.catch(() => undefined);
    return run;
  }

  private refill(): void {
    const now = this.clock.now();
    this.available = Math.min(BURST_MESSAGES, this.available + ((now - this.refilledAt) / 1000) * MESSAGES_PER_SECOND);
    this.refilledAt = now;
  }

  private async takeNow(rows: number): Promise<void> {
    // A batch larger than the burst is let through once the bucket is full, never held forever.
    const messages = Math.min(rows * this.devices, BURST_MESSAGES);
    this.refill();
    while (this.available < messages) {
      await this.clock.sleep(Math.ceil(((messages - this.available) / MESSAGES_PER_SECOND) * 1000));
      this.refill();
    }
    this.available -= rows * this.devices;
  }
}

/** How many devices the account has registered: each of them may be subscribed to its changes. */
export async function accountDeviceCount(client: SupabaseClient, userId: string): Promise<number> {
  const { count, error } = await client
    .from(DEVICES_TABLE)
    .select('device_id', { count: 'exact', head: true })
    .eq('user_id', userId);
  if (error || count === null) return 1;
  return Math.max(1, count);
}
