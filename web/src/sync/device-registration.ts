// This installation's row in `devices`, refreshed at every enabling of sync.
import type { SupabaseClient } from '@supabase/supabase-js';
import { getHostname, getOsPlatform } from '../lib/backend-bridge';
import { toErrorMessage } from '../lib/error-utils';
import { logger } from '../logger';
import { backendMillis } from './backend-time';
import { backendError, SyncRefusedError } from './sync-errors';
import { DEVICES_TABLE, type DeviceRow } from './types';

export interface DeviceFacts {
  platform(): string | null | Promise<string | null>;
  hostname(): Promise<string | null>;
}

export const hostDeviceFacts: DeviceFacts = { platform: getOsPlatform, hostname: getHostname };

/** How far the backend's clock is ahead of this device's, and the round trip it was measured in (ms). */
export interface ClockReading {
  offsetMs: number;
  roundTripMs: number;
}

/** Answers how far the backend's clock is ahead of this device's, when its answer tells. */
export async function registerDevice(
  client: SupabaseClient,
  userId: string | null,
  deviceId: string,
  facts: DeviceFacts = hostDeviceFacts,
  now: () => Date = () => new Date(),
): Promise<ClockReading | undefined> {
  if (!userId) throw new SyncRefusedError('Cannot register device: not authenticated');
  try {
    const platform = await facts.platform();
    if (!platform) throw new SyncRefusedError('Cannot register device: platform unavailable');
    const hostname = await facts.hostname();
    if (!hostname) throw new SyncRefusedError('Cannot register device: hostname unavailable');
    const row: DeviceRow = {
      device_id: deviceId,
      user_id: userId,
      name: `${hostname} (${platform})`,
      platform,
      last_sync_at: now().toISOString(),
    };
    const sent = now().getTime();
    const { data, error, status } = await client
      .from(DEVICES_TABLE)
      .upsert(row, { onConflict: 'device_id' })
      .select('updated_at');
    const answered = now().getTime();
    if (error) {
      logger.error('[SYNC] Failed to register device:', toErrorMessage(error));
      throw backendError(error, status);
    }
    logger.info('[SYNC] Device registered');
    // The backend stamps the row with its own clock while the request is under way.
    const stamped = backendMillis((data as { updated_at?: string }[] | null)?.[0]?.updated_at);
    return stamped === undefined
      ? undefined
      : { offsetMs: stamped - (sent + answered) / 2, roundTripMs: answered - sent };
  } catch (error) {
    logger.error('[SYNC] Error registering device:', toErrorMessage(error));
    throw error;
  }
}
