// Decides which settings controls exist on this platform, starts the settings page with that
// filter and refreshes the parts of the page that can change while it is not shown. The page's
// composition hands it the settings page it starts.
import { SettingTypes } from '../constants';
import { invokeCheckAccessibilityPermissions } from '../lib/backend-bridge';
import type { PlatformQueries } from '../lib/platform';
import { logger } from '../logger';
import type { SettingsStoreApi } from './store';

/** Answers true for a control id that the current platform does not have. */
export type SettingsControlFilter = (controlId: string) => boolean;

/** What the settings manager and the start-up need of the settings page. */
export interface SettingsPage {
  initializeSettingsUI(isSkipped: SettingsControlFilter): Promise<void>;
  cleanupSettingsUI(): void;
  refreshAuthUI(): void;
}

const DESKTOP_ONLY_CONTROLS: readonly string[] = [
  SettingTypes.HIDE_ON_SELECT,
  SettingTypes.AUTO_PASTE_ON_SELECT,
  SettingTypes.STAY_ON_TOP,
  SettingTypes.TRANSPARENT_BACKGROUND,
  SettingTypes.START_HIDDEN_ON_BOOT,
  SettingTypes.AUTOMATIC_UPDATES,
];
const MACOS_ONLY_CONTROLS: readonly string[] = [SettingTypes.HIDE_DOCK_ICON];

/** The platform filter of the settings controls. */
export function settingsControlFilter(platform: PlatformQueries): SettingsControlFilter {
  return (controlId) => {
    if (MACOS_ONLY_CONTROLS.includes(controlId)) return platform.isMobile() || !platform.isMacOS();
    if (DESKTOP_ONLY_CONTROLS.includes(controlId)) return platform.isMobile();
    return false;
  };
}

export interface SettingsManager {
  /** The platform filter the settings page is started with. */
  readonly isSettingsControlSkipped: SettingsControlFilter;
  /** Starts the settings page with the platform filter and waits for it. */
  initializeSettings(): Promise<void>;
  /** Brings the settings page's account group in step with the sign-in state. */
  refreshAuthUI(): void;
  cleanupSettingsUI(): void;
  /** Only macOS asks the user for a paste permission; elsewhere nothing is called. */
  cacheAccessibilityStatus(): Promise<void>;
  /** Runs whenever the settings view is rendered. */
  refreshSettingsView(): void;
}

export interface SettingsManagerDeps {
  /** The settings page; without one, starting and refreshing it do nothing. */
  readonly page?: SettingsPage;
  readonly settings: SettingsStoreApi;
  readonly platform: PlatformQueries;
}

export function createSettingsManager({ page, settings, platform }: SettingsManagerDeps): SettingsManager {
  const isSettingsControlSkipped = settingsControlFilter(platform);
  const isMacDesktop = (): boolean => platform.isMacOS() && !platform.isMobile();

  async function cacheAccessibilityStatus(): Promise<void> {
    if (!isMacDesktop()) return;
    const granted = await invokeCheckAccessibilityPermissions();
    logger.debug(`[SETTINGS] Accessibility permissions granted: ${granted}`);
  }

  function showAutoPasteDescription(): void {
    const description = document.getElementById('auto-paste-description');
    if (description) description.hidden = !platform.isMacOS();
  }

  return {
    isSettingsControlSkipped,
    initializeSettings: async () => {
      await page?.initializeSettingsUI(isSettingsControlSkipped);
    },
    refreshAuthUI: () => page?.refreshAuthUI(),
    cleanupSettingsUI: () => page?.cleanupSettingsUI(),
    cacheAccessibilityStatus,
    refreshSettingsView() {
      // The setting can change outside the page, for example from the paste-permission warning.
      const autoPaste = document.getElementById(SettingTypes.AUTO_PASTE_ON_SELECT);
      if (autoPaste instanceof HTMLInputElement) {
        autoPaste.checked = settings.getState().getAutoPasteOnSelect();
      }
      showAutoPasteDescription();
      if (isMacDesktop()) {
        void cacheAccessibilityStatus().then(showAutoPasteDescription);
      }
    },
  };
}
