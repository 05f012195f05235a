// The realtime half of sync: one channel on the user's `synced_items` changes, guarded against
// overlapping starts and stops by a lifecycle state and a generation counter. Changes made by this
// installation are dropped here; everything else goes to the sync manager.
import type { RealtimeChannel, RealtimePostgresChangesPayload, SupabaseClient } from '@supabase/supabase-js';
import { toErrorMessage } from '../lib/error-utils';
import { logger } from '../logger';
import { resolveRealtimeSubscriptionStatus } from './realtime-subscription-status';
import { SyncRefusedError } from './sync-errors';
import { SYNCED_ITEMS_TABLE, type SyncedItem } from './types';

export const REALTIME_CHANNEL = 'synced_items_changes';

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
  onChange(change: RealtimeChange): void;
  /** A start failed before the channel was ever subscribed. */
  onStartupFailed(failure: FeedFailure): void;
  /** A subscribed channel was lost; the feed is idle again. */
  onLost(failure: FeedFailure): void;
}

export class RealtimeFeed {
  private state: FeedLifecycle = 'idle';
  private channel: RealtimeChannel | undefined;
  private client: SupabaseClient | undefined;
  private key: string | undefined;
  private generation = 0;
  private runningStart: Promise<void> | undefined;
  private runningStop: Promise<void> | undefined;

  constructor(private readonly hooks: FeedHooks) {}

  get lifecycle(): FeedLifecycle {
    return this.state;
  }

  /** Whether a subscription for the user the backend reports now and the current device runs. */
  async isSubscriptionCurrent(): Promise<boolean> {
    if (this.key === undefined) return false;
    const userId = await this.hooks.getUserId();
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

    await new Promise<void>((resolve, reject) => {
      let subscribed = false;
      let terminalHandled = false;
      const channel = client
        .channel(REALTIME_CHANNEL)
        .on(
          'postgres_changes',
          { event: '*', schema: 'public', table: SYNCED_ITEMS_TABLE, filter: `user_id=eq.${userId}` },
          (payload: RealtimePostgresChangesPayload<Record<string, unknown>>) => this.onChange(generation, payload),
        );
      this.channel = channel;
      channel.subscribe((status: string, channelError?: Error) => {
        if (generation !== this.generation) return;
        const decision = resolveRealtimeSubscriptionStatus(status, subscribed, terminalHandled);
        if (decision === 'ignore') return;
        logger.info(`[SYNC] Subscription status: ${status}`);
        if (decision === 'subscribed') {
          subscribed = true;
          resolve();
          return;
        }
        if (decision === 'pending') return;
        terminalHandled = true;
        const error = new Error(`Realtime subscription failed: ${status}`);
        if (decision === 'runtime-disconnected') {
          this.lose(generation, { error, phase: decision, status, lifecycle: this.state, channelError });
          return;
        }
        const failure: FeedFailure = { error, phase: decision, status, lifecycle: this.state, channelError };
        if (this.channel === channel) {
          this.channel = undefined;
          this.key = undefined;
        }
        void this.removeChannel(client, channel, '[SYNC] Error unsubscribing failed channel:');
        this.hooks.onStartupFailed(failure);
        reject(error);
      });
    });
  }

  private onChange(generation: number, payload: RealtimePostgresChangesPayload<Record<string, unknown>>): void {
    if (generation !== this.generation) {
      logger.debug(`[SYNC] Ignoring stale callback (gen: ${generation}, current: ${this.generation})`);
      return;
    }
    logger.debug('[SYNC] Realtime update:', payload.eventType);
    const fresh = payload.new as Partial<SyncedItem> | undefined;
    const deviceId = this.hooks.getDeviceId();
    if (fresh && typeof fresh === 'object' && fresh.device_id !== undefined && fresh.device_id === deviceId) {
      logger.debug('[SYNC] Ignoring own change');
      return;
    }
    const eventType = payload.eventType;
    if (eventType !== 'INSERT' && eventType !== 'UPDATE' && eventType !== 'DELETE') return;
    this.hooks.onChange({
      eventType,
      new: fresh && Object.keys(fresh).length > 0 ? (fresh as SyncedItem) : undefined,
      old: payload.old as Partial<SyncedItem> | undefined,
      commitTimestamp: typeof payload.commit_timestamp === 'string' ? payload.commit_timestamp : undefined,
    });
  }

  private lose(generation: number, failure: FeedFailure): void {
    if (generation !== this.generation) return;
    this.generation++;
    this.state = 'idle';
    const { client, channel } = this;
    this.channel = undefined;
    this.key = undefined;
    if (client && channel) void this.removeChannel(client, channel, '[SYNC] Failed to unsubscribe disconnected realtime channel:');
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
      await this.runningStart;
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
