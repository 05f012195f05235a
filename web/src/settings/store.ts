// The user's settings: one persisted store, the single source the side effects, the settings page
// and the native settings reader (same key, same record) rely on.
import { createStore } from 'zustand/vanilla';
import { persist } from 'zustand/middleware';
import { Constraints, Defaults, Theme, type ThemeValue } from '../constants';
import type { Language } from '../i18n/i18n';
import { logger } from '../logger';
import { persistedStoreKey, type PersistedStorage } from '../lib/backend-bridge';
import { toErrorMessage } from '../lib/error-utils';
import { isMacOS as pageIsMacOS, isMobile as pageIsMobile, type PlatformQueries } from '../lib/platform';

export type { Language } from '../i18n/i18n';
export type ThemePreference = ThemeValue;

/** The persisted settings record, fields in the order they are written. */
export interface SettingsState {
  pollingInterval: number;
  hideOnSelect: boolean;
  autoPasteOnSelect: boolean;
  stayOnTop: boolean;
  hideDockIcon: boolean;
  themePreference: ThemePreference;
  language: Language;
  syncEnabled: boolean;
  transparentBackground: boolean;
  autostartInitialized: boolean;
  startHiddenOnBoot: boolean;
  automaticUpdates: boolean;
}

export interface SettingsActions {
  setPollingInterval(interval: number): void;
  setHideOnSelect(hide: boolean): void;
  setAutoPasteOnSelect(paste: boolean): void;
  setStayOnTop(stayOnTop: boolean): void;
  setHideDockIcon(hide: boolean): void;
  setThemePreference(theme: string): void;
  setLanguage(language: Language): void;
  setSyncEnabled(enabled: boolean): void;
  setTransparentBackground(transparent: boolean): void;
  setStartHiddenOnBoot(startHidden: boolean): void;
  setAutomaticUpdates(enabled: boolean): void;
  markAutostartInitialized(): void;

  getPollingInterval(): number;
  getHideOnSelect(): boolean;
  getAutoPasteOnSelect(): boolean;
  getStayOnTop(): boolean;
  getHideDockIcon(): boolean;
  getStayVisibleAfterCopy(): boolean;
  getThemePreference(): ThemePreference;
  getLanguage(): Language;
  getSyncEnabled(): boolean;
  getTransparentBackground(): boolean;
  getAutostartInitialized(): boolean;
  getStartHiddenOnBoot(): boolean;
  getAutomaticUpdates(): boolean;
}

export type SettingsStore = SettingsState & SettingsActions;

export const SETTINGS_STORE_VERSION = 4;
export const SETTINGS_STORE_KEY = persistedStoreKey('settings-store');

export const SETTINGS_FIELDS = [
  'pollingInterval',
  'hideOnSelect',
  'autoPasteOnSelect',
  'stayOnTop',
  'hideDockIcon',
  'themePreference',
  'language',
  'syncEnabled',
  'transparentBackground',
  'autostartInitialized',
  'startHiddenOnBoot',
  'automaticUpdates',
] as const satisfies readonly (keyof SettingsState)[];

export const DEFAULT_SETTINGS: Readonly<SettingsState> = Object.freeze({
  pollingInterval: Defaults.POLLING_INTERVAL,
  hideOnSelect: Defaults.HIDE_ON_SELECT,
  autoPasteOnSelect: Defaults.AUTO_PASTE_ON_SELECT,
  stayOnTop: Defaults.STAY_ON_TOP,
  hideDockIcon: Defaults.HIDE_DOCK_ICON,
  themePreference: Defaults.THEME_PREFERENCE,
  language: 'en',
  syncEnabled: Defaults.SYNC_ENABLED,
  transparentBackground: Defaults.TRANSPARENT_BACKGROUND,
  autostartInitialized: false,
  startHiddenOnBoot: Defaults.START_HIDDEN_ON_BOOT,
  automaticUpdates: Defaults.AUTOMATIC_UPDATES,
});

const RETIRED_FIELDS = ['maxHistoryLength', 'aiProvider', 'aiBaseUrl', 'aiModel', 'autoHideSensitiveData'] as const;
const THEMES: readonly string[] = [Theme.SYSTEM, Theme.LIGHT, Theme.DARK];

export function clampPollingInterval(value: unknown): number {
  if (typeof value !== 'number' || Number.isNaN(value)) return Defaults.POLLING_INTERVAL;
  return Math.max(Constraints.MIN_POLLING_INTERVAL, Math.min(Constraints.MAX_POLLING_INTERVAL, value));
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Turns a record of any older format into the current one; anything but an object passes unchanged. */
export function migrateSettingsState(persisted: unknown): unknown {
  if (!isRecord(persisted)) return persisted;
  const record: Record<string, unknown> = { ...persisted };
  if (Object.hasOwn(record, 'stayVisibleAfterCopy') && !Object.hasOwn(record, 'hideOnSelect')) {
    const stayVisible = typeof record.stayVisibleAfterCopy === 'boolean' ? record.stayVisibleAfterCopy : true;
    record.hideOnSelect = !stayVisible;
    record.autoPasteOnSelect = !stayVisible;
    delete record.stayVisibleAfterCopy;
    logger.info(
      `[SETTINGS_STORE] Migrated stayVisibleAfterCopy=${stayVisible} to hideOnSelect=${!stayVisible}, autoPasteOnSelect=${!stayVisible}`,
    );
  }
  for (const field of RETIRED_FIELDS) delete record[field];
  record.pollingInterval = clampPollingInterval(record.pollingInterval);
  return record;
}

/** The stored members of the twelve fields laid over the current state; nothing else is taken. */
function mergeStoredSettings(persisted: unknown, current: SettingsStore): SettingsStore {
  if (!isRecord(persisted)) return current;
  const merged: Record<string, unknown> = { ...current };
  for (const field of SETTINGS_FIELDS) {
    if (Object.hasOwn(persisted, field)) merged[field] = persisted[field];
  }
  return merged as unknown as SettingsStore;
}

function persistedSubset(state: SettingsStore): SettingsState {
  const subset = {} as Record<keyof SettingsState, unknown>;
  for (const field of SETTINGS_FIELDS) subset[field] = state[field];
  return subset as SettingsState;
}

/**
 * What a settings store is kept in: the persisted storage and the key of its record; and the
 * platform whose controls it answers for (the page's when none is given).
 */
export interface SettingsStoreDeps {
  readonly persisted: PersistedStorage;
  readonly key?: string;
  readonly platform?: PlatformQueries;
}

/** A settings store over the given storage; the page has one, `settingsStore`. */
export function createSettingsStore({ persisted, key = SETTINGS_STORE_KEY, platform }: SettingsStoreDeps) {
  const { acceptMigratedRecord, appStoreStorage, reportStoreReadFailure } = persisted;
  const isMobile = platform ? () => platform.isMobile() : pageIsMobile;
  const isMacOS = platform ? () => platform.isMacOS() : pageIsMacOS;
  return createStore<SettingsStore>()(
    persist(
      (set, get) => ({
        ...DEFAULT_SETTINGS,

        setPollingInterval: (interval) => set({ pollingInterval: clampPollingInterval(interval) }),
        setHideOnSelect: (hide) => {
          if (isMobile()) return;
          set(hide ? { hideOnSelect: true } : { hideOnSelect: false, autoPasteOnSelect: false });
        },
        setAutoPasteOnSelect: (paste) => {
          if (isMobile()) return;
          set({ autoPasteOnSelect: paste });
        },
        setStayOnTop: (stayOnTop) => {
          if (isMobile()) return;
          set({ stayOnTop });
        },
        setHideDockIcon: (hide) => {
          if (isMobile() || !isMacOS()) return;
          set({ hideDockIcon: hide });
        },
        setThemePreference: (theme) =>
          set({ themePreference: THEMES.includes(theme) ? (theme as ThemePreference) : Theme.SYSTEM }),
        setLanguage: (language) => set({ language }),
        setSyncEnabled: (enabled) => set({ syncEnabled: enabled }),
        setTransparentBackground: (transparent) => {
          if (isMobile()) return;
          set({ transparentBackground: transparent });
        },
        setStartHiddenOnBoot: (startHidden) => {
          if (isMobile()) return;
          set({ startHiddenOnBoot: startHidden });
        },
        setAutomaticUpdates: (enabled) => {
          if (isMobile()) return;
          set({ automaticUpdates: enabled });
        },
        markAutostartInitialized: () => set({ autostartInitialized: true }),

        getPollingInterval: () => get().pollingInterval,
        getHideOnSelect: () => (isMobile() ? false : get().hideOnSelect),
        getAutoPasteOnSelect: () => (isMobile() ? false : get().autoPasteOnSelect),
        getStayOnTop: () => (isMobile() ? false : get().stayOnTop),
        getHideDockIcon: () => (isMobile() || !isMacOS() ? false : get().hideDockIcon),
        getStayVisibleAfterCopy: () => (isMobile() ? true : !get().hideOnSelect),
        getThemePreference: () => get().themePreference,
        getLanguage: () => get().language,
        getSyncEnabled: () => get().syncEnabled,
        getTransparentBackground: () => (isMobile() ? false : get().transparentBackground),
        getAutostartInitialized: () => get().autostartInitialized,
        getStartHiddenOnBoot: () => (isMobile() ? false : get().startHiddenOnBoot),
        getAutomaticUpdates: () => (isMobile() ? false : get().automaticUpdates),
      }),
      {
        name: key,
        version: SETTINGS_STORE_VERSION,
        storage: appStoreStorage,
        partialize: persistedSubset,
        migrate: (persisted) => {
          const migrated = migrateSettingsState(persisted);
          acceptMigratedRecord(key);
          // Whatever the migration answers goes through mergeStoredSettings, which takes only the twelve fields.
          return migrated as SettingsState;
        },
        merge: mergeStoredSettings,
        onRehydrateStorage: () => (_state, error) => {
          if (error === undefined) return;
          logger.error(`[SETTINGS_STORE] Settings store hydration failed: ${toErrorMessage(error)}`);
          reportStoreReadFailure(key, error);
        },
      },
    ),
  );
}

export type SettingsStoreApi = ReturnType<typeof createSettingsStore>;
