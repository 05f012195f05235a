// Applies the settings where they take effect: the page (theme, translucency, language), the native
// host (polling interval, stay-on-top, dock icon, tray language) and cloud sync. Writers only change
// the settings store; everything here follows from that.
import { Theme } from '../constants';
import { LANGUAGE_CHANGED_EVENT, setLanguage, type LanguageChangedDetail } from '../i18n/i18n';
import {
  invokeSetDockIconVisibility,
  invokeSetStayOnTop,
  invokeUpdateTrayLanguage,
  setPollingInterval,
} from '../lib/backend-bridge';
import { toErrorMessage } from '../lib/error-utils';
import type { PlatformQueries } from '../lib/platform';
import { logger } from '../logger';
import type { SettingsStore, SettingsStoreApi } from './store';

/**
 * What the sync switch needs of sign-in and cloud sync. Without it turning the setting on or off
 * only changes the setting.
 */
export interface SyncSwitch {
  /** The cached sign-in state, answered without network. */
  isSignedIn(): boolean;
  enableSync(): Promise<void>;
  disableSync(): Promise<void>;
}

export function applyTheme(theme: string): void {
  const root = document.documentElement;
  if (theme === Theme.LIGHT || theme === Theme.DARK) {
    root.setAttribute('data-theme', theme);
  } else {
    root.removeAttribute('data-theme');
  }
}

export function applyTranslucency(transparent: boolean): void {
  const root = document.documentElement;
  if (transparent) {
    root.setAttribute('data-transparent', '');
  } else {
    root.removeAttribute('data-transparent');
  }
}

const failureTexts = {
  pollingInterval: '[SETTINGS] Failed to sync polling interval: ',
  stayOnTop: '[SETTINGS] Failed to sync stay-on-top: ',
  dockIcon: '[SETTINGS] Failed to sync dock icon visibility: ',
  trayLanguage: '[SETTINGS] Failed to sync tray language: ',
} as const;

type NativeSetting = keyof typeof failureTexts;

// A native command that fails leaves the setting changed in the store; the failure is only logged.
async function sendToNative(setting: NativeSetting, send: () => Promise<void>): Promise<void> {
  try {
    await send();
  } catch (error) {
    logger.error(`${failureTexts[setting]}${toErrorMessage(error)}`);
  }
}

export interface SettingsSideEffects {
  /** Applies the stored settings once, then follows every change of the settings store. */
  initialize(): Promise<void>;
  cleanup(): void;
}

export interface SettingsSideEffectsDeps {
  readonly settings: SettingsStoreApi;
  readonly platform: PlatformQueries;
  /** Cloud sync's switch, when the page has cloud sync. */
  readonly syncSwitch?: SyncSwitch;
}

export function createSettingsSideEffects({
  settings,
  platform,
  syncSwitch,
}: SettingsSideEffectsDeps): SettingsSideEffects {
  let unsubscribe: (() => void) | undefined;

  function isMacDesktop(): boolean {
    return platform.isMacOS() && !platform.isMobile();
  }

  async function applyStartupEffects(state: SettingsStore): Promise<void> {
    applyTheme(state.getThemePreference());
    applyTranslucency(state.getTransparentBackground());
    // No language-changed event at start-up: the page is translated afterwards anyway.
    setLanguage(state.getLanguage());
    // Each command waits for the previous answer, so the native side sees them in this order.
    if (!platform.isMobile()) {
      await sendToNative('pollingInterval', () => setPollingInterval(state.getPollingInterval()));
      await sendToNative('stayOnTop', () => invokeSetStayOnTop(state.getStayOnTop()));
    }
    if (isMacDesktop()) {
      await sendToNative('dockIcon', () => invokeSetDockIconVisibility(state.getHideDockIcon()));
    }
    if (!platform.isMobile()) {
      await sendToNative('trayLanguage', () => invokeUpdateTrayLanguage(state.getLanguage()));
    }
  }

  async function switchSync(enabled: boolean): Promise<void> {
    const target = syncSwitch;
    if (!target) return;
    try {
      if (!enabled) {
        await target.disableSync();
      } else if (target.isSignedIn()) {
        await target.enableSync();
      }
      // Switched on while nobody is signed in: sync starts at the next sign-in.
    } catch (error) {
      logger.error('[SETTINGS] Failed to change sync state:', error);
    }
  }

  function applyChangeEffects(state: SettingsStore, previous: SettingsStore): void {
    if (state.themePreference !== previous.themePreference) {
      applyTheme(state.themePreference);
    }
    if (state.language !== previous.language) {
      setLanguage(state.language);
      const detail: LanguageChangedDetail = { language: state.language };
      window.dispatchEvent(new CustomEvent(LANGUAGE_CHANGED_EVENT, { detail }));
      void sendToNative('trayLanguage', () => invokeUpdateTrayLanguage(state.language));
    }
    if (state.pollingInterval !== previous.pollingInterval) {
      void sendToNative('pollingInterval', () => setPollingInterval(state.pollingInterval));
    }
    if (state.stayOnTop !== previous.stayOnTop) {
      void sendToNative('stayOnTop', () => invokeSetStayOnTop(state.stayOnTop));
    }
    if (state.hideDockIcon !== previous.hideDockIcon && isMacDesktop()) {
      void sendToNative('dockIcon', () => invokeSetDockIconVisibility(state.hideDockIcon));
    }
    if (state.transparentBackground !== previous.transparentBackground) {
      applyTranslucency(state.transparentBackground);
    }
    if (state.syncEnabled !== previous.syncEnabled) {
      void switchSync(state.syncEnabled);
    }
  }

  async function initialize(): Promise<void> {
    cleanup();
    const applied = settings.getState();
    await applyStartupEffects(applied);
    unsubscribe = settings.subscribe(applyChangeEffects);
    // A change made while the start-up commands were on their way is not lost.
    const current = settings.getState();
    if (current !== applied) applyChangeEffects(current, applied);
    logger.debug('[SETTINGS] Settings side effects initialized');
  }

  function cleanup(): void {
    const remove = unsubscribe;
    unsubscribe = undefined;
    remove?.();
  }

  return { initialize, cleanup };
}
