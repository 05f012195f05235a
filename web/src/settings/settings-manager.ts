// Decides which settings controls exist on this platform, starts the settings page with that
// filter and refreshes the parts of the page that can change while it is not shown.
import { SettingTypes } from '../constants';
import { invokeCheckAccessibilityPermissions } from '../lib/backend-bridge';
import { isMacOS, isMobile } from '../lib/platform';
import { logger } from '../logger';
import { settingsStore } from './store';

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
export function isSettingsControlSkipped(controlId: string): boolean {
  if (MACOS_ONLY_CONTROLS.includes(controlId)) return isMobile() || !isMacOS();
  if (DESKTOP_ONLY_CONTROLS.includes(controlId)) return isMobile();
  return false;
}

let settingsPage: SettingsPage | undefined;

/** The settings page installs itself here when its module loads; answers the removal. */
export function registerSettingsPage(page: SettingsPage): () => void {
  settingsPage = page;
  return () => {
    if (settingsPage === page) settingsPage = undefined;
  };
}

/** Starts the settings page with the platform filter and waits for it. */
export async function initializeSettings(): Promise<void> {
  await settingsPage?.initializeSettingsUI(isSettingsControlSkipped);
}

/** Brings the settings page's account group in step with the sign-in state. */
export function refreshAuthUI(): void {
  settingsPage?.refreshAuthUI();
}

export function cleanupSettingsUI(): void {
  settingsPage?.cleanupSettingsUI();
}

function isMacDesktop(): boolean {
  return isMacOS() && !isMobile();
}

/** Only macOS asks the user for a paste permission; elsewhere nothing is called. */
export async function cacheAccessibilityStatus(): Promise<void> {
  if (!isMacDesktop()) return;
  const granted = await invokeCheckAccessibilityPermissions();
  logger.debug(`[SETTINGS] Accessibility permissions granted: ${granted}`);
}

function showAutoPasteDescription(): void {
  const description = document.getElementById('auto-paste-description');
  if (description) description.hidden = !isMacOS();
}

/** Runs whenever the settings view is rendered. */
export function refreshSettingsView(): void {
  // The setting can change outside the page, for example from the paste-permission warning.
  const autoPaste = document.getElementById(SettingTypes.AUTO_PASTE_ON_SELECT);
  if (autoPaste instanceof HTMLInputElement) {
    autoPaste.checked = settingsStore.getState().getAutoPasteOnSelect();
  }
  showAutoPasteDescription();
  if (isMacDesktop()) {
    void cacheAccessibilityStatus().then(showAutoPasteDescription);
  }
}
