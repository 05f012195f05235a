// The settings view: binds each control of the settings form to the settings store, keeps the
// autostart switch on the desktop's real autostart state, and runs the footer (version, updater
// status, support) and the account group. Every change goes through the store; the side effects
// module applies it.
import { getBaseUrl } from '../config';
import { SettingTypes, Theme } from '../constants';
import { getCurrentLanguage, isSupportedLanguage, LANGUAGE_CHANGED_EVENT, t, type Language } from '../i18n/i18n';
import type { AppUpdater, AppUpdaterSnapshot } from '../lib/app-updater';
import {
  getAppVersion,
  isAutostartEnabled,
  openExternalUrl,
  setAutostart,
  toggleByBinding,
} from '../lib/backend-bridge';
import { toErrorMessage } from '../lib/error-utils';
import type { PlatformQueries } from '../lib/platform';
import { captureSettingsTestError, isSentryConfigured } from '../lib/sentry';
import { logger } from '../logger';
import type { SettingsControlFilter, SettingsPage } from './settings-manager';
import type { SettingsStore, SettingsStoreApi } from './store';

// ---- Account collaborator ------------------------------------------------------------------

/** The part of the cached sign-in state the account group shows. */
export interface SettingsAuthState {
  readonly isAuthenticated: boolean;
  readonly email: string | null;
  readonly memberSince: string | null;
}

/** What the account group needs of sign-in: the cached state, sign-out and the account dialog. */
export interface SettingsAccount {
  getCachedAuthState(): SettingsAuthState;
  signOut(): Promise<{ error: unknown }>;
  openAccountDialog(): void | Promise<void>;
}

// Without sign-in handed over, the group shows nobody signed in.
const nobodySignedIn: SettingsAccount = {
  getCachedAuthState: () => ({ isAuthenticated: false, email: null, memberSince: null }),
  signOut: async () => ({ error: null }),
  openAccountDialog: () => undefined,
};

/** The error-reporting test of the advanced section. */
export interface SettingsErrorReports {
  isSentryConfigured(): boolean;
  captureSettingsTestError(): Promise<string>;
}

// ---- Values, validators, addresses ------------------------------------------------------------

/** The polling interval's text as a base-ten integer from its leading digits (NaN when none). */
export function parsePollingInterval(text: string): number {
  return Number.parseInt(text, 10);
}

/** Rejects what is not a number and anything below the poller's minimum; the store clamps the top. */
export function isAcceptedPollingInterval(value: unknown): boolean {
  return typeof value === 'number' && Number.isFinite(value) && value >= 500;
}

const THEMES: readonly string[] = [Theme.SYSTEM, Theme.LIGHT, Theme.DARK];

export function isThemeValue(value: unknown): boolean {
  return typeof value === 'string' && THEMES.includes(value);
}

/** The language of the page's root element, English when it has none. */
export function pageLanguage(root: HTMLElement = document.documentElement): string {
  return root.lang.trim() === '' ? 'en' : root.lang;
}

function localised(base: string, language: string, path: string): string {
  return language === 'en' ? `${base}${path}` : `${base}/${language}${path}`;
}

export function supportLinkUrl(base: string, language: string): string {
  return localised(base, language, '/support/');
}

export function versionLinkUrl(base: string, language: string, version: string): string {
  return localised(base, language, `/releases/v${version}`);
}

/** The footer text for an updater snapshot; empty when there is nothing to say. */
export function updaterStatusMessage(snapshot: AppUpdaterSnapshot): string {
  if (!snapshot.updateVersion) return '';
  if (snapshot.status === 'installing') return t('settings.updateInstalling', { version: snapshot.updateVersion });
  if (snapshot.status === 'pending-restart') return t('settings.updateReady', { version: snapshot.updateVersion });
  return '';
}

/** The account's creation date for the user's language, or the "unknown" text. */
export function formatMemberSince(memberSince: string | null, language: string = getCurrentLanguage()): string {
  const date = memberSince ? new Date(memberSince) : undefined;
  if (!date || Number.isNaN(date.getTime())) return t('settings.account.unknown');
  return date.toLocaleDateString(language, { year: 'numeric', month: 'short', day: 'numeric' });
}

// ---- Bindings --------------------------------------------------------------------------------

type ControlKind = 'checkbox' | 'number' | 'select';
type ControlValue = boolean | string | number;

export interface SettingBinding {
  readonly id: string;
  readonly kind: ControlKind;
  read(settings: SettingsStore): ControlValue;
  write(settings: SettingsStore, value: ControlValue): void | Promise<void>;
  readonly transform?: (text: string) => ControlValue;
  readonly validate?: (value: ControlValue) => boolean;
  /** Runs after every change, whatever its outcome. */
  readonly after?: (rules: BindingRules) => void;
}

/** What a binding may run after its change: the rules between the controls. */
export interface BindingRules {
  applyAutoPasteRule(): void;
  refreshAuthUI(): void;
}

function checkbox(
  id: string,
  read: (s: SettingsStore) => boolean,
  write: (s: SettingsStore, value: boolean) => void,
  after?: (rules: BindingRules) => void,
): SettingBinding {
  return { id, kind: 'checkbox', read, write: (s, value) => write(s, value === true), after };
}

/** The controls in the order they are bound. */
export const SETTING_BINDINGS: readonly SettingBinding[] = [
  {
    id: 'language',
    kind: 'select',
    read: (s) => s.getLanguage(),
    write: (s, value) => s.setLanguage(value as Language),
    validate: isSupportedLanguage,
  },
  checkbox(
    SettingTypes.START_HIDDEN_ON_BOOT,
    (s) => s.getStartHiddenOnBoot(),
    (s, v) => s.setStartHiddenOnBoot(v),
  ),
  checkbox(
    SettingTypes.AUTOMATIC_UPDATES,
    (s) => s.getAutomaticUpdates(),
    (s, v) => s.setAutomaticUpdates(v),
  ),
  {
    id: SettingTypes.POLLING_INTERVAL,
    kind: 'number',
    read: (s) => s.getPollingInterval(),
    write: (s, value) => s.setPollingInterval(value as number),
    transform: parsePollingInterval,
    validate: isAcceptedPollingInterval,
  },
  checkbox(
    SettingTypes.HIDE_ON_SELECT,
    (s) => s.getHideOnSelect(),
    (s, v) => s.setHideOnSelect(v),
    (rules) => rules.applyAutoPasteRule(),
  ),
  checkbox(
    SettingTypes.AUTO_PASTE_ON_SELECT,
    (s) => s.getAutoPasteOnSelect(),
    (s, v) => s.setAutoPasteOnSelect(v),
  ),
  checkbox(
    SettingTypes.STAY_ON_TOP,
    (s) => s.getStayOnTop(),
    (s, v) => s.setStayOnTop(v),
  ),
  checkbox(
    SettingTypes.HIDE_DOCK_ICON,
    (s) => s.getHideDockIcon(),
    (s, v) => s.setHideDockIcon(v),
  ),
  {
    id: SettingTypes.THEME_PREFERENCE,
    kind: 'select',
    read: (s) => s.getThemePreference(),
    write: (s, value) => s.setThemePreference(value as string),
    validate: isThemeValue,
  },
  checkbox(
    SettingTypes.TRANSPARENT_BACKGROUND,
    (s) => s.getTransparentBackground(),
    (s, v) => s.setTransparentBackground(v),
  ),
  // The sign-in state decides whether the box may be used, so the account group has the last word.
  checkbox(
    SettingTypes.CLOUD_SYNC,
    (s) => s.getSyncEnabled(),
    (s, v) => s.setSyncEnabled(v),
    (rules) => rules.refreshAuthUI(),
  ),
];

type Control = HTMLInputElement | HTMLSelectElement;
type Disposer = () => void;

function findControl(binding: SettingBinding): Control | null {
  const element = document.getElementById(binding.id);
  if (binding.kind === 'select') return element instanceof HTMLSelectElement ? element : null;
  return element instanceof HTMLInputElement ? element : null;
}

function checkboxById(id: string): HTMLInputElement | null {
  const element = document.getElementById(id);
  return element instanceof HTMLInputElement ? element : null;
}

function openInBrowser(url: string): void {
  void openExternalUrl(url).catch((error: unknown) => {
    logger.error(`[SETTINGS] Failed to open link: ${toErrorMessage(error)}`);
  });
}

function onClick(element: Element | null, handler: (event: Event) => void): Disposer | undefined {
  if (!element) return undefined;
  element.addEventListener('click', handler);
  return () => element.removeEventListener('click', handler);
}

function setTranslatedText(element: HTMLElement, key: string): void {
  // The DOM translator re-applies data-i18n on a language change, so the key follows the text.
  element.dataset.i18n = key;
  element.textContent = t(key);
}

/** What the settings page works with. */
export interface SettingsPageDeps {
  readonly settings: SettingsStoreApi;
  readonly platform: PlatformQueries;
  /** The updater whose status the footer shows. */
  readonly updater: Pick<AppUpdater, 'snapshot' | 'subscribe'>;
  /** Sign-in, for the account group; without it the group shows nobody signed in. */
  readonly account?: SettingsAccount;
  readonly errorReports?: SettingsErrorReports;
}

/** The settings page as the settings manager starts it, with its account group's refresh. */
export function createSettingsPage(deps: SettingsPageDeps): SettingsPage {
  const { platform, updater } = deps;
  const account = deps.account ?? nobodySignedIn;
  const errorReports = deps.errorReports ?? { isSentryConfigured, captureSettingsTestError };
  const isMobile = (): boolean => platform.isMobile();
  let appVersion: string | null = null;
  let signOutInProgress = false;
  let cleanup: Disposer | undefined;

  function settings(): SettingsStore {
    return deps.settings.getState();
  }

  function showStored(control: Control, binding: SettingBinding): void {
    const value = binding.read(settings());
    if (control instanceof HTMLInputElement && binding.kind === 'checkbox') {
      control.checked = value === true;
    } else {
      control.value = String(value);
    }
  }

  function bindControl(binding: SettingBinding): Disposer | undefined {
    const control = findControl(binding);
    if (!control) {
      logger.warn(`[SETTINGS] Element not found: ${binding.id}`);
      return undefined;
    }
    showStored(control, binding);

    const commit = async (): Promise<void> => {
      const value: ControlValue =
        control instanceof HTMLInputElement && binding.kind === 'checkbox'
          ? control.checked
          : (binding.transform?.(control.value) ?? control.value);
      if (binding.validate && !binding.validate(value)) {
        logger.warn(`[SETTINGS] Invalid value for ${binding.id}: ${control.value}`);
        showStored(control, binding);
        binding.after?.(rules);
        return;
      }
      control.disabled = true;
      try {
        await binding.write(settings(), value);
        // The store may have adjusted the value (a clamped interval); show what it keeps.
        showStored(control, binding);
      } catch (error) {
        logger.error(`[SETTINGS] Error updating ${binding.id}: ${toErrorMessage(error)}`);
        showStored(control, binding);
      } finally {
        control.disabled = false;
        binding.after?.(rules);
      }
    };
    const onChange = (): void => void commit();
    control.addEventListener('change', onChange);
    const disposers: Disposer[] = [() => control.removeEventListener('change', onChange)];

    if (binding.kind === 'number') {
      // Enter commits the value here; left alone it would also submit the form and reload the page.
      const onKeyDown = (event: Event): void => {
        if (!(event instanceof KeyboardEvent) || event.key !== 'Enter' || event.isComposing) return;
        event.preventDefault();
        void commit();
      };
      control.addEventListener('keydown', onKeyDown);
      disposers.push(() => control.removeEventListener('keydown', onKeyDown));
    }
    return () => disposers.forEach((dispose) => dispose());
  }

  // ---- Rules -----------------------------------------------------------------------------------

  /** Auto-paste needs hide-on-select: without it the box is disabled and unchecked. */
  function applyAutoPasteRule(): void {
    const autoPaste = checkboxById(SettingTypes.AUTO_PASTE_ON_SELECT);
    if (!autoPaste) return;
    if (settings().getHideOnSelect()) {
      autoPaste.disabled = false;
    } else {
      autoPaste.disabled = true;
      autoPaste.checked = false;
    }
  }

  /** Starting hidden only means something with autostart on; the check mark itself is kept. */
  function applyStartHiddenRule(autostartOn: boolean): void {
    const startHidden = checkboxById(SettingTypes.START_HIDDEN_ON_BOOT);
    if (!startHidden) return;
    if (isMobile()) {
      startHidden.disabled = true;
      startHidden.checked = false;
      return;
    }
    startHidden.disabled = !autostartOn;
  }

  // ---- Autostart -------------------------------------------------------------------------------

  async function showRealAutostart(box: HTMLInputElement): Promise<void> {
    const enabled = await isAutostartEnabled();
    box.checked = enabled;
    applyStartHiddenRule(enabled);
  }

  // The first run switches autostart on once. A desktop that refuses the entry must not keep the
  // program from starting: the flag stays unset, so the next start tries again.
  async function switchAutostartOnFirstRun(): Promise<void> {
    if (settings().getAutostartInitialized()) return;
    try {
      await setAutostart(true);
    } catch (error) {
      logger.error(`[SETTINGS] Failed to enable autostart on first run: ${toErrorMessage(error)}`);
      return;
    }
    settings().markAutostartInitialized();
  }

  async function setUpAutostart(): Promise<Disposer | undefined> {
    const box = checkboxById(SettingTypes.AUTOSTART);
    if (!box) {
      logger.warn('[SETTINGS] Autostart element not found');
      if (!isMobile()) applyStartHiddenRule(await isAutostartEnabled());
      return undefined;
    }
    if (isMobile()) {
      box.disabled = true;
      box.checked = false;
      applyStartHiddenRule(false);
      return undefined;
    }
    await switchAutostartOnFirstRun();
    await showRealAutostart(box);

    const onChange = async (): Promise<void> => {
      box.disabled = true;
      try {
        await setAutostart(box.checked);
        await showRealAutostart(box);
      } catch (error) {
        logger.error(`[SETTINGS] Failed to set autostart: ${toErrorMessage(error)}`);
        await showRealAutostart(box).catch((queryError: unknown) => {
          logger.error(`[SETTINGS] Failed to read autostart state: ${toErrorMessage(queryError)}`);
        });
      } finally {
        box.disabled = false;
      }
    };
    const listener = (): void => void onChange();
    box.addEventListener('change', listener);
    return () => box.removeEventListener('change', listener);
  }

  // ---- Footer ----------------------------------------------------------------------------------

  async function showAppVersion(): Promise<void> {
    appVersion = await getAppVersion();
    const element = document.getElementById('app-version-settings');
    if (element && appVersion) element.textContent = `v${appVersion}`;
  }

  function setUpFooterLinks(): Disposer[] {
    const disposers: Array<Disposer | undefined> = [];
    // Web links never navigate the program's own page; the opener checks them and starts the browser.
    for (const anchor of document.querySelectorAll<HTMLAnchorElement>('a[href]')) {
      const href = anchor.getAttribute('href') ?? '';
      if (!/^https?:\/\//i.test(href)) continue;
      disposers.push(
        onClick(anchor, (event) => {
          event.preventDefault();
          openInBrowser(href);
        }),
      );
    }
    disposers.push(
      onClick(document.getElementById('footer-support-link'), (event) => {
        event.preventDefault();
        openInBrowser(supportLinkUrl(getBaseUrl(), pageLanguage()));
      }),
      onClick(document.getElementById('footer-version-link'), (event) => {
        event.preventDefault();
        if (appVersion) openInBrowser(versionLinkUrl(getBaseUrl(), pageLanguage(), appVersion));
      }),
    );
    return disposers.filter((d): d is Disposer => d !== undefined);
  }

  function setUpUpdaterStatus(): Disposer[] {
    const status = document.getElementById('footer-updater-status');
    const group = document.getElementById('footer-updater-group') ?? status;
    if (group) group.hidden = true;
    const render = (snapshot: AppUpdaterSnapshot): void => {
      const message = updaterStatusMessage(snapshot);
      if (status) status.textContent = message;
      if (group) group.hidden = message === '';
    };
    const unsubscribe = updater.subscribe(render);
    const onLanguage = (): void => render(updater.snapshot());
    window.addEventListener(LANGUAGE_CHANGED_EVENT, onLanguage);
    return [unsubscribe, () => window.removeEventListener(LANGUAGE_CHANGED_EVENT, onLanguage)];
  }

  function setUpErrorReportTest(): Disposer | undefined {
    const button = document.getElementById('sentry-test-error-btn');
    const title = document.getElementById('settings-advanced-title');
    const group = button?.closest<HTMLElement>('.settings-group') ?? null;
    const configured = errorReports.isSentryConfigured();
    if (title) title.hidden = !configured;
    if (group) group.hidden = !configured;
    if (!configured || !(button instanceof HTMLButtonElement)) return undefined;
    const send = async (): Promise<void> => {
      button.disabled = true;
      try {
        const eventId = await errorReports.captureSettingsTestError();
        logger.info(`[SETTINGS] Sentry test error captured: ${eventId}`);
      } catch (error) {
        logger.error(`[SETTINGS] Failed to capture Sentry test error: ${toErrorMessage(error)}`);
      } finally {
        button.disabled = false;
      }
    };
    return onClick(button, () => void send());
  }

  // ---- Account group ---------------------------------------------------------------------------

  function renderSignedInDetails(state: SettingsAuthState): void {
    const email = document.getElementById('settings-account-email');
    if (email) email.textContent = state.email ?? '';
    const memberSince = document.getElementById('settings-account-member-since');
    if (memberSince) memberSince.textContent = formatMemberSince(state.memberSince);
    const logout = document.getElementById('settings-logout-btn');
    if (logout instanceof HTMLButtonElement) {
      logout.disabled = signOutInProgress;
      setTranslatedText(logout, signOutInProgress ? 'settings.account.signingOut' : 'settings.account.signOut');
    }
  }

  /** Brings the account group in step with the cached sign-in state (no network). */
  function refreshAuthUI(): void {
    const state = account.getCachedAuthState();
    const cloudSync = checkboxById(SettingTypes.CLOUD_SYNC);
    if (cloudSync) {
      cloudSync.disabled = !state.isAuthenticated;
      cloudSync.checked = settings().getSyncEnabled();
    }
    const signIn = document.getElementById('sign-in-group');
    if (signIn) signIn.hidden = state.isAuthenticated;
    const signOut = document.getElementById('sign-out-group');
    if (signOut) signOut.hidden = !state.isAuthenticated;
    renderSignedInDetails(state);
  }

  async function signOutFromPage(button: HTMLButtonElement): Promise<void> {
    signOutInProgress = true;
    button.disabled = true;
    setTranslatedText(button, 'settings.account.signingOut');
    const status = document.getElementById('settings-account-action-status');
    if (status) {
      delete status.dataset.i18n;
      status.textContent = '';
    }
    try {
      const { error } = await account.signOut();
      if (error) throw error;
      refreshAuthUI();
    } catch (error) {
      logger.error(`[SETTINGS] Sign out failed: ${toErrorMessage(error)}`);
      if (status) setTranslatedText(status, 'settings.account.signOutFailed');
    } finally {
      signOutInProgress = false;
      renderSignedInDetails(account.getCachedAuthState());
    }
  }

  function setUpAccountGroup(): Disposer[] {
    const status = document.getElementById('settings-account-action-status');
    if (status) delete status.dataset.i18n;
    const disposers: Array<Disposer | undefined> = [
      onClick(document.getElementById('cloud-sync-login-btn'), () => {
        void Promise.resolve(account.openAccountDialog()).catch((error: unknown) => {
          logger.error(`[SETTINGS] Failed to open the account dialog: ${toErrorMessage(error)}`);
        });
      }),
    ];
    const logout = document.getElementById('settings-logout-btn');
    if (logout instanceof HTMLButtonElement) {
      disposers.push(onClick(logout, () => void signOutFromPage(logout)));
    }
    disposers.push(
      deps.settings.subscribe((state, previous) => {
        if (state.syncEnabled !== previous.syncEnabled) refreshAuthUI();
      }),
    );
    refreshAuthUI();
    return disposers.filter((d): d is Disposer => d !== undefined);
  }

  const rules: BindingRules = { applyAutoPasteRule, refreshAuthUI };

  // ---- The page --------------------------------------------------------------------------------

  /** Removes every listener and subscription the page added. */
  function cleanupSettingsUI(): void {
    const run = cleanup;
    cleanup = undefined;
    run?.();
  }

  /** Builds the page: bindings, autostart, version, rules, footer and account group, in that order. */
  async function initializeSettingsUI(isSkipped: SettingsControlFilter): Promise<void> {
    cleanupSettingsUI();
    const disposers: Disposer[] = [];
    // Whatever has been added is undone, also when a later step fails.
    cleanup = () => disposers.splice(0).forEach((dispose) => dispose());

    for (const binding of SETTING_BINDINGS) {
      if (isSkipped(binding.id)) continue;
      const dispose = bindControl(binding);
      if (dispose) disposers.push(dispose);
    }
    const form = document.getElementById('settingsForm');
    if (form) {
      // The form is never sent anywhere; an implicit submission would only reload the page.
      const onSubmit = (event: Event): void => event.preventDefault();
      form.addEventListener('submit', onSubmit);
      disposers.push(() => form.removeEventListener('submit', onSubmit));
    }

    // The version is asked beside autostart's requests (it is asked once and kept) and shown after them.
    void getAppVersion();
    const autostart = await setUpAutostart();
    if (autostart) disposers.push(autostart);
    await showAppVersion();
    applyAutoPasteRule();
    const bindingHint = document.getElementById('toggle-binding-hint-group');
    if (bindingHint) bindingHint.hidden = !toggleByBinding();
    disposers.push(...setUpFooterLinks(), ...setUpUpdaterStatus());
    const errorTest = setUpErrorReportTest();
    if (errorTest) disposers.push(errorTest);
    disposers.push(...setUpAccountGroup());
    logger.debug('[SETTINGS] Settings page initialized');
  }

  return { initializeSettingsUI, cleanupSettingsUI, refreshAuthUI };
}
