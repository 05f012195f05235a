// The realtime half of sync: one channel on the user's `synced_items` changes, guarded against
// overlapping starts and stops by a lifecycle state and a generation counter. Changes made by this
// installation are dropped here; everything else goes to the sync manager, one at a time and in the
// order they came.
//
// The backend answers the join at once and makes the change subscription afterwards: a start ends only
// when its `system` message says the subscription exists (or fails when it says it could not be made).
// Changes that come before `release` wait, so a merge run after the start sees none half-applied. A change
// whose record the backend cut (it carries errors, or no content: records over its size limit) is read
// again through the REST interface. Many changes in a short time may have passed the project's message
// rate, above which the backend skips changes silently: the feed then asks for a merge once that is over.
import type { RealtimeChannel, RealtimePostgresChangesPayload, SupabaseClient } from '@supabase/supabase-js';
import { toErrorMessage } from '../lib/error-utils';
import { logger } from '../logger';
import {
  resolveRealtimeSubscriptionStatus,
  resolveSystemMessage,
  systemMessageText,
  type RealtimeSystemMessage,
} from './realtime-subscription-status';
import { backendError, SyncRefusedError } from './sync-errors';
import { SYNCED_ITEMS_TABLE, type SyncedItem } from './types';

export const REALTIME_CHANNEL = 'synced_items_changes';
/** How long a start waits for the backend to confirm the change subscription. */
export const SUBSCRIPTION_CONFIRM_TIMEOUT_MS = 30_000;
/** This many changes within one window may have passed the project's message rate... */
export const BURST_CHANGES = 100;
export const BURST_WINDOW_MS = 5_000;
/** ...which the backend averages over about a minute: the merge comes after that. */
export const CATCH_UP_AFTER_BURST_MS = 65_000;

export type FeedLifecycle = 'idle' | 'starting' | 'active' | 'stopping';

export interface RealtimeChange {
  eventType: 'INSERT' | 'UPDATE' | 'DELETE';
  new?: SyncedItem;
  old?: Partial<SyncedItem>;
  /** When the backend committed the change. */
  commitTimestamp?: string;
}

export interface FeedFailure {
  error: Error;
  phase: 'startup-failed' | 'runtime-disconnected';
  status: string;
  lifecycle: FeedLifecycle;
  channelError: unknown;
}

export interface FeedHooks {
  getClient(): SupabaseClient | null;
  getUserId(): Promise<string | null>;
  getDeviceId(): string | null;
  /** The next change is handed on once this one's answer settles. */
  onChange(change: RealtimeChange): void | Promise<void>;
  /** A start failed before the channel was ever subscribed. */
  onStartupFailed(failure: FeedFailure): void;
  /** A subscribed channel was lost; the feed is idle again. */
  onLost(failure: FeedFailure): void;
  /** Changes may have been skipped by the backend: merge again. */
  onCatchUpNeeded?(): void;
}

export class RealtimeFeed {
  private state: FeedLifecycle = 'idle';
  private channel: RealtimeChannel | undefined;
  private client: SupabaseClient | undefined;
  private key: string | undefined;
  private generation = 0;
  private runningStart: Promise<void> | undefined;
  private runningStop: Promise<void> | undefined;
  private userId: string | undefined;
  /** Changes in the order they came, each handled once the one before it is. */
  private queue: Promise<void> = Promise.resolve();
  private gate: Promise<void> = Promise.resolve();
  private openGate: () => void = () => {};
  private windowStart = 0;
  private windowChanges = 0;
  private catchUpTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly hooks: FeedHooks) {}

  get lifecycle(): FeedLifecycle {
    return this.state;
  }

  /** Whether a subscription for the user the backend reports now and the current device runs. */
  async isSubscriptionCurrent(): Promise<boolean> {
    if (this.key === undefined) return false;
    // A backend that cannot say who is signed in now leaves the subscription's user unconfirmed.
    const userId = await this.hooks.getUserId().catch(() => null);
    const deviceId = this.hooks.getDeviceId();
    return userId !== null && deviceId !== null && this.key === `${userId}:${deviceId}`;
  }

  async isActiveAndCurrent(): Promise<boolean> {
    return this.state === 'active' && (await this.isSubscriptionCurrent());
  }

  async start(): Promise<void> {
    if (this.state === 'active') {
      if (await this.isSubscriptionCurrent()) {
        logger.info('[SYNC] Realtime already active with same key, skipping');
        return;
      }
      logger.info('[SYNC] Realtime active with different key, stopping first');
      await this.stop();
    }
    if (this.state === 'stopping' && this.runningStop) {
      logger.info('[SYNC] Waiting for stop to complete before starting');
      await this.runningStop;
    }
    if (this.runningStart) {
      logger.info('[SYNC] Waiting for existing start to complete');
      return this.runningStart;
    }
    this.state = 'starting';
    const run = this.startSteps().then(
      async () => {
        this.state = this.channel !== undefined && (await this.isSubscriptionCurrent()) ? 'active' : 'idle';
      },
      (error: unknown) => {
        this.state = 'idle';
        throw error;
      },
    );
    this.runningStart = run;
    try {
      await run;
    } finally {
      if (this.runningStart === run) this.runningStart = undefined;
    }
  }

  private async startSteps(): Promise<void> {
    const client = this.hooks.getClient();
    if (!client) throw new SyncRefusedError('Supabase not configured');
    const userId = await this.hooks.getUserId();
    if (!userId) throw new Error('Not authenticated');
    const deviceId = this.hooks.getDeviceId();
    if (!deviceId) throw new Error('Device ID not initialized');

    const key = `${userId}:${deviceId}`;
    const generation = ++this.generation;
    logger.info(`[SYNC] Starting realtime subscription (gen: ${generation}, key: ${key})`);
    this.key = key;
    this.client = client;
    this.userId = userId;
    this.hold();
    // A socket lost with the network waits out its client's growing backoff (up to 10 s) before it tries
    // again: once the backend answers, the join goes out on a connection made now.
    if (!client.realtime.isConnected()) await client.realtime.disconnect();

    await new Promise<void>((resolve, reject) => {
      let confirmed = false;
      let settled = false;
      let terminalHandled = false;
      const timer = setTimeout(() => {
        if (generation !== this.generation || settled) return;
        terminalHandled = true;
        fail(new Error('Realtime subscription failed: the backend did not confirm it'), 'TIMED_OUT', undefined);
      }, SUBSCRIPTION_CONFIRM_TIMEOUT_MS);
      const fail = (error: Error, status: string, channelError: unknown) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        const failure: FeedFailure = { error, phase: 'startup-failed', status, lifecycle: this.state, channelError };
        if (this.channel === channel) {
          this.channel = undefined;
          this.key = undefined;
        }
        void this.removeChannel(client, channel, '[SYNC] Error unsubscribing failed channel:');
        this.hooks.onStartupFailed(failure);
        reject(error);
      };
      const channel = client
        .channel(REALTIME_CHANNEL)
        .on(
          'postgres_changes',
          { event: '*', schema: 'public', table: SYNCED_ITEMS_TABLE, filter: `user_id=eq.${userId}` },
          (payload: RealtimePostgresChangesPayload<Record<string, unknown>>) => this.onChange(generation, payload),
        )
        .on('system', {}, (message: RealtimeSystemMessage) => {
          if (generation !== this.generation) return;
          const decision = resolveSystemMessage(message, confirmed);
          if (decision === 'confirmed') {
            confirmed = true;
            settled = true;
            clearTimeout(timer);
            logger.info('[SYNC] Realtime change subscription confirmed');
            resolve();
            return;
          }
          if (decision !== 'failed' || terminalHandled) return;
          const error = new Error(systemMessageText(message));
          logger.error(`[SYNC] ${error.message}`);
          terminalHandled = true;
          if (confirmed) {
            this.lose(generation, {
              error,
              phase: 'runtime-disconnected',
              status: 'SUBSCRIPTION_ERROR',
              lifecycle: this.state,
              channelError: message,
            });
          } else {
            fail(error, 'SUBSCRIPTION_ERROR', message);
          }
        });
      this.channel = channel;
      channel.subscribe((status: string, channelError?: Error) => {
        if (generation !== this.generation) return;
        // Only the confirmed change subscription counts as subscribed: before it, a lost channel is a
        // failed start.
        const decision = resolveRealtimeSubscriptionStatus(status, confirmed, terminalHandled);
        if (decision === 'ignore') return;
        logger.info(`[SYNC] Subscription status: ${status}`);
        if (decision === 'subscribed' || decision === 'pending') return;
        terminalHandled = true;
        const error = new Error(`Realtime subscription failed: ${status}`);
        if (decision === 'runtime-disconnected') {
          this.lose(generation, { error, phase: decision, status, lifecycle: this.state, channelError });
          return;
        }
        fail(error, status, channelError);
      });
    });
  }

  /** Changes from now on wait for `release` (a merge runs meanwhile); those held before go ahead. */
  hold(): void {
    this.openGate();
    this.gate = new Promise((open) => {
      this.openGate = open;
    });
  }

  /** Lets the changes of the running channel through, those that waited first. */
  release(): void {
    this.openGate();
  }

  private onChange(generation: number, payload: RealtimePostgresChangesPayload<Record<string, unknown>>): void {
    if (generation !== this.generation) {
      logger.debug(`[SYNC] Ignoring stale callback (gen: ${generation}, current: ${this.generation})`);
      return;
    }
    this.noteChange();
    const gate = this.gate;
    this.queue = this.queue
      .then(() => gate)
      .then(() => this.handle(generation, payload))
      .catch((error: unknown) => logger.error('[SYNC] Failed to handle a realtime change:', toErrorMessage(error)));
  }

  private async handle(
    generation: number,
    payload: RealtimePostgresChangesPayload<Record<string, unknown>>,
  ): Promise<void> {
    if (generation !== this.generation) return;
    logger.debug('[SYNC] Realtime update:', payload.eventType);
    let fresh = payload.new as Partial<SyncedItem> | undefined;
    const deviceId = this.hooks.getDeviceId();
    if (fresh && typeof fresh === 'object' && fresh.device_id !== undefined && fresh.device_id === deviceId) {
      logger.debug('[SYNC] Ignoring own change');
      return;
    }
    const eventType = payload.eventType;
    if (eventType !== 'INSERT' && eventType !== 'UPDATE' && eventType !== 'DELETE') return;
    const errors = (payload as { errors?: unknown }).errors;
    const cut = Array.isArray(errors) && errors.length > 0;
    if (eventType !== 'DELETE' && (cut || typeof fresh?.content !== 'string')) {
      const id = fresh?.id;
      if (typeof id !== 'string' || id === '') {
        logger.warn('[SYNC] Ignoring a realtime change without an item id');
        return;
      }
      logger.info(`[SYNC] Reading item ${id}: the realtime change came without its content`);
      let row: SyncedItem | null;
      try {
        row = await this.readRow(id);
      } catch (error) {
        // Dropping it would lose the change: a new subscription and its merge read everything again.
        const failure = error instanceof Error ? error : new Error(toErrorMessage(error));
        this.lose(generation, {
          error: failure,
          phase: 'runtime-disconnected',
          status: 'READ_FAILED',
          lifecycle: this.state,
          channelError: error,
        });
        return;
      }
      if (generation !== this.generation) return;
      if (!row) {
        logger.debug(`[SYNC] Item ${id} is gone again; its delete follows`);
        return;
      }
      fresh = row;
    }
    await this.hooks.onChange({
      eventType,
      new: fresh && Object.keys(fresh).length > 0 ? (fresh as SyncedItem) : undefined,
      old: payload.old as Partial<SyncedItem> | undefined,
      commitTimestamp: typeof payload.commit_timestamp === 'string' ? payload.commit_timestamp : undefined,
    });
  }

  private async readRow(id: string): Promise<SyncedItem | null> {
    const client = this.client;
    if (!client || !this.userId) throw new Error('Realtime feed has no backend client');
    const { data, error, status } = await client
      .from(SYNCED_ITEMS_TABLE)
      .select('*')
      .eq('user_id', this.userId)
      .eq('id', id)
      .maybeSingle();
    if (error) throw backendError(error, status);
    return (data as SyncedItem | null) ?? null;
  }

  /** Counts changes (this device's own too); a burst asks for a merge once the backend's window is past. */
  private noteChange(): void {
    const now = Date.now();
    if (now - this.windowStart > BURST_WINDOW_MS) {
      this.windowStart = now;
      this.windowChanges = 0;
    }
    this.windowChanges++;
    if (this.windowChanges < BURST_CHANGES) return;
    if (this.catchUpTimer !== undefined) clearTimeout(this.catchUpTimer);
    this.catchUpTimer = setTimeout(() => {
      this.catchUpTimer = undefined;
      if (this.state !== 'active') return;
      logger.info('[SYNC] Merging again after a burst of changes that may have passed the realtime rate');
      this.hooks.onCatchUpNeeded?.();
    }, CATCH_UP_AFTER_BURST_MS);
  }

  private lose(generation: number, failure: FeedFailure): void {
    if (generation !== this.generation) return;
    this.generation++;
    this.state = 'idle';
    const { client, channel } = this;
    this.channel = undefined;
    this.key = undefined;
    if (client && channel)
      void this.removeChannel(client, channel, '[SYNC] Failed to unsubscribe disconnected realtime channel:');
    this.hooks.onLost(failure);
  }

  private async removeChannel(client: SupabaseClient, channel: RealtimeChannel, failureText: string): Promise<void> {
    try {
      await client.removeChannel(channel);
    } catch (error) {
      logger.error(failureText, toErrorMessage(error));
    }
  }

  async stop(): Promise<void> {
    if (this.state === 'idle' && !this.runningStart) {
      logger.debug('[SYNC] Already idle, skipping stop');
      return;
    }
    if (this.state === 'starting' && this.runningStart) {
      logger.info('[SYNC] Waiting for start to complete before stopping');
      // Its failure is its starter's to handle: the stop only needs it over.
      await this.runningStart.catch(() => undefined);
    }
    if (this.runningStop) {
      logger.info('[SYNC] Waiting for existing stop to complete');
      return this.runningStop;
    }
    this.state = 'stopping';
    const run = this.stopSteps();
    this.runningStop = run;
    try {
      await run;
    } finally {
      this.state = 'idle';
      if (this.runningStop === run) this.runningStop = undefined;
    }
  }

  private async stopSteps(): Promise<void> {
    const generation = ++this.generation;
    if (this.catchUpTimer !== undefined) clearTimeout(this.catchUpTimer);
    this.catchUpTimer = undefined;
    this.openGate();
    const { client, channel } = this;
    if (!client || !channel) {
      logger.debug('[SYNC] No subscription to stop');
      return;
    }
    logger.info(`[SYNC] Stopping realtime subscription (gen: ${generation})`);
    try {
      await client.removeChannel(channel);
      logger.info(`[SYNC] Subscription unsubscribed (gen: ${generation})`);
    } catch (error) {
      logger.error(`[SYNC] Error unsubscribing (gen: ${generation}):`, toErrorMessage(error));
    }
    this.channel = undefined;
    this.key = undefined;
    logger.info('[SYNC] Subscription stopped');
  }
}
