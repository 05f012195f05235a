// The hosted backend's records for synced items and devices, and the sync status of this page.

export type SyncItemType = 'pinned-clip' | 'ai-prompt';

export const SYNCED_ITEMS_TABLE = 'synced_items';
export const DEVICES_TABLE = 'devices';

/** One row of `synced_items`; `created_at` and `updated_at` are set by the backend. */
export interface SyncedItem {
  id: string;
  user_id: string;
  device_id: string;
  type: string;
  content: string;
  created_at?: string | null;
  updated_at?: string | null;
}

/** The row this program writes; the backend adds the times. */
export type SyncedItemWrite = Pick<SyncedItem, 'id' | 'user_id' | 'device_id' | 'type' | 'content'>;

/** One row of `devices`. */
export interface DeviceRow {
  device_id: string;
  user_id: string;
  name: string;
  platform: string;
  last_sync_at: string;
}

export interface SyncStatus {
  enabled: boolean;
  lastSyncAt: number | null;
  error: string | null;
}

/** The row's version: `updated_at`, else `created_at`, else none. */
export function rowVersion(row: Pick<SyncedItem, 'updated_at' | 'created_at'>): string | undefined {
  if (typeof row.updated_at === 'string' && row.updated_at !== '') return row.updated_at;
  if (typeof row.created_at === 'string' && row.created_at !== '') return row.created_at;
  return undefined;
}
