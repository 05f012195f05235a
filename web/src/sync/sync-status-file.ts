// `sync.json`: this installation's device id (bound to one user) and the last sync status.
import type { StoreFile } from '../lib/backend-bridge';
import { logger } from '../logger';
import type { SyncStatus } from './types';

export const SYNC_STATUS_FILE = 'sync.json';

/** The store-file operations sync uses. */
export interface KeyValueFile {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<boolean>;
  save(): Promise<void>;
}

export type OpenFile = () => Promise<KeyValueFile>;

/** Opens `sync.json` among the given store files. */
export function openSyncStatusFile(storeFile: Pick<StoreFile, 'getLazyStore'>): OpenFile {
  return () => storeFile.getLazyStore(SYNC_STATUS_FILE);
}

export async function getOrCreateDeviceIdForUser(
  userId: string,
  open: OpenFile,
  newId: () => string = () => crypto.randomUUID(),
): Promise<string> {
  const file = await open();
  const deviceId = await file.get('deviceId');
  const deviceUserId = await file.get('deviceUserId');
  if (typeof deviceId === 'string' && deviceId !== '' && deviceUserId === userId) return deviceId;
  const created = newId();
  await file.set('deviceId', created);
  await file.set('deviceUserId', userId);
  await file.save();
  const hadOne = typeof deviceId === 'string' && deviceId !== '';
  logger.info(`[SYNC] ${hadOne ? 'Rotated' : 'Created'} device ID for user ${userId}: ${created}`);
  return created;
}

export async function saveSyncStatus(status: SyncStatus, open: OpenFile): Promise<void> {
  const file = await open();
  // Earlier versions kept the sync switch here; it lives in the settings now.
  await file.delete('syncEnabled');
  await file.set('lastSyncAt', status.lastSyncAt);
  await file.set('error', status.error);
  await file.save();
}
