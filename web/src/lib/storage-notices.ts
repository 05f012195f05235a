// What the person is told about their stored data: once after a start that had to set data aside
// (a store file or a record that could not be read, kept under another name), and once each time
// saving starts to fail (a full disk, a read-only home folder) until a save succeeds again.
import { t } from '../i18n/i18n';
import { logger } from '../logger';
import { toErrorMessage } from './error-utils';
import {
  APP_STORE_FILE,
  DEV_STORE_KEY_PREFIX,
  invoke,
  isAppShellAvailable,
  message,
  type PersistedStorage,
  type RecordReset,
  type StoreFile,
  type StoreSaveOutcome,
} from './backend-bridge';

/** A store file the host could not read and moved aside (the answer of `take_store_set_asides`). */
export interface StoreFileSetAside {
  readonly file: string;
  /** Empty when the file was too large to keep a copy of: it was removed. */
  readonly movedTo: string;
  readonly reason: string;
}

export interface StoreSetAsides {
  /** The folder of the store files. */
  readonly folder: string;
  readonly files: readonly StoreFileSetAside[];
}

// The records of the persisted stores, by their key without the development prefix.
const RECORD_LABELS: Readonly<Record<string, string>> = {
  'settings-store': 'storage.settingsRecord',
  'session-clipboard-store': 'storage.pinnedRecord',
  'prompts-store-v4': 'storage.promptsRecord',
};

function recordLabel(key: string): string {
  const base = key.startsWith(DEV_STORE_KEY_PREFIX) ? key.slice(DEV_STORE_KEY_PREFIX.length) : key;
  const label = RECORD_LABELS[base];
  return label ? t(label) : key;
}

/** The text of the notice, or undefined when nothing was set aside. */
export function resetNoticeText(records: readonly RecordReset[], setAsides: StoreSetAsides): string | undefined {
  if (records.length === 0 && setAsides.files.length === 0) return undefined;
  const storeFile = setAsides.folder ? `${setAsides.folder}/${APP_STORE_FILE}` : APP_STORE_FILE;
  const lines = [
    ...setAsides.files.map((f) =>
      f.movedTo === ''
        ? t('storage.fileRemoved', { file: f.file, reason: f.reason })
        : t('storage.fileReset', { file: f.file, reason: f.reason, path: f.movedTo }),
    ),
    ...records.map((r) => t('storage.recordReset', { what: recordLabel(r.key), key: r.keptAs, file: storeFile })),
  ];
  const removed = setAsides.files.some((f) => f.movedTo === '');
  return [t(removed ? 'storage.resetIntroRemoved' : 'storage.resetIntro'), ...lines.map((line) => `• ${line}`)].join(
    '\n\n',
  );
}

export interface StorageNoticeDeps {
  readonly show: (text: string, title: string) => Promise<void>;
  readonly takeSetAsides: () => Promise<StoreSetAsides>;
  readonly takeRecordResets: () => RecordReset[];
  readonly onSaveOutcome: (listener: (outcome: StoreSaveOutcome) => void) => () => void;
}

/** The notices of the page's store files and persisted storage, shown in the host's message box. */
export function storageNoticeDeps(storage: {
  readonly storeFile: Pick<StoreFile, 'onStoreSaveOutcome'>;
  readonly persisted: Pick<PersistedStorage, 'takeRecordResets'>;
}): StorageNoticeDeps {
  const { storeFile, persisted } = storage;
  return {
    show: (text, title) => message(text, { title, kind: 'warning' }),
    takeSetAsides: async () => {
      if (!isAppShellAvailable()) return { folder: '', files: [] };
      return await invoke('take_store_set_asides');
    },
    takeRecordResets: () => persisted.takeRecordResets(),
    onSaveOutcome: (listener) => storeFile.onStoreSaveOutcome(listener),
  };
}

/** Tells the person, once, what start-up reset and where the copies are. Never throws. */
export async function showStorageResetNotice(deps: StorageNoticeDeps): Promise<void> {
  try {
    const text = resetNoticeText(deps.takeRecordResets(), await deps.takeSetAsides());
    if (text === undefined) return;
    logger.warn('[STORAGE] Told the person which stored data was reset');
    await deps.show(text, t('storage.resetTitle'));
  } catch (error) {
    logger.error(`[STORAGE] Could not tell which stored data was reset: ${toErrorMessage(error)}`);
  }
}

/**
 * Tells the person when saving fails, once until a save succeeds again (the host keeps the changes
 * and writes them as soon as it can). Answers the function that stops watching.
 */
export function watchStoreSaves(deps: StorageNoticeDeps): () => void {
  let failing = false;
  return deps.onSaveOutcome((outcome) => {
    if (outcome.ok) {
      if (failing) logger.info(`[STORAGE] Saving works again (${outcome.file})`);
      failing = false;
      return;
    }
    if (failing) return;
    failing = true;
    const reason = toErrorMessage(outcome.error);
    logger.error(`[STORAGE] Changes cannot be saved: ${reason}`);
    deps.show(t('storage.saveFailed', { reason }), t('storage.saveFailedTitle')).catch((error: unknown) => {
      logger.error(`[STORAGE] Could not tell that changes cannot be saved: ${toErrorMessage(error)}`);
    });
  });
}
