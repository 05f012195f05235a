// The account dialog: sign in with a provider, or see who is signed in and sign out.
import { confirmDialog, getCurrentWindow, isAppShellAvailable, type UnlistenFn } from '../lib/backend-bridge';
import { ErrorDialogService } from '../lib/error-dialog-service';
import { isMobile } from '../lib/platform';
import { getSyncControl } from '../lib/sync-connection';
import { t } from '../i18n/i18n';
import { logger } from '../logger';
import { renderAccountDialog, type AccountDialogActions } from './account-dialog-renderer';
import { authService, type OAuthProvider } from './auth-service';

const DIALOG_ID = 'account-modal';
const CONTENT_ID = 'account-modal-content';
const CLOSE_BUTTON_ID = 'account-close-btn';

let providerInProgress: OAuthProvider | null = null;
// The browser sign-in ended (or looks stuck) without its callback: the dialog names the likely cause.
let noCallback = false;
let noCallbackCheck: ReturnType<typeof setTimeout> | null = null;
/** How long after the person comes back from the browser a callback still counts as on its way. */
export const CALLBACK_GRACE_AFTER_FOCUS_MS = 5000;
let removeListeners: (() => void) | null = null;
let removeFocusListener: (() => void) | null = null;

function dialogElement(): HTMLDialogElement | null {
  const element = document.getElementById(DIALOG_ID);
  return element instanceof HTMLDialogElement ? element : null;
}

function render(): void {
  const dialog = dialogElement();
  const container = document.getElementById(CONTENT_ID);
  if (!dialog || !container) {
    logger.warn('[ACCOUNT_DIALOG] Dialog content elements not found');
    return;
  }
  const auth = authService.getCachedAuthState();
  if (auth.isAuthenticated) {
    providerInProgress = null;
    noCallback = false;
  }
  renderAccountDialog(
    dialog,
    container,
    { isAuthenticated: auth.isAuthenticated, isMobile: isMobile(), email: auth.email, noCallback },
    actions,
  );
}

function showNoCallback(): void {
  noCallback = true;
  refreshAccountDialog();
}

async function startSignIn(provider: OAuthProvider): Promise<void> {
  providerInProgress = provider;
  noCallback = false;
  try {
    await (provider === 'google' ? authService.signInWithGoogle() : authService.signInWithApple());
  } catch (error) {
    providerInProgress = null;
    refreshAccountDialog();
    logger.error(`[ACCOUNT_DIALOG] ${provider} sign-in failed:`, error);
  }
}

function signOutFailureKey(error: unknown): string {
  const name =
    error instanceof Error || (typeof error === 'object' && error !== null)
      ? (error as { name?: unknown }).name
      : undefined;
  // The client's name for a backend it could not reach or that failed (a dropped connection, a 5xx).
  return name === 'AuthRetryableFetchError' || error instanceof TypeError
    ? 'errors.signOutOffline'
    : 'errors.authUnexpectedError';
}

async function signOut(): Promise<void> {
  const confirmed = await confirmDialog(t('settings.account.signOutConfirmation'), t('settings.account.signOut'));
  if (!confirmed) return;
  let error: unknown;
  try {
    ({ error } = await authService.signOut());
  } catch (thrown) {
    error = thrown;
  }
  if (error) {
    logger.error('[ACCOUNT_DIALOG] Sign out failed:', error);
    // The person said yes and is still signed in: say so, and why.
    await ErrorDialogService.showError(t('settings.account.signOutFailed'), t(signOutFailureKey(error)));
    return;
  }
  logger.info('[ACCOUNT_DIALOG] Sign out successful');
  void getSyncControl()
    .disable()
    .catch((disableError: unknown) => logger.error('[ACCOUNT_DIALOG] Disabling sync failed:', disableError));
  closeAccountDialog();
}

const actions: AccountDialogActions = {
  signInWithGoogle: () => void startSignIn('google'),
  signInWithApple: () => void startSignIn('apple'),
  signOut: () => void signOut(),
};

function listenForWindowFocus(): void {
  if (!isAppShellAvailable()) return;
  let unlisten: UnlistenFn | null = null;
  let removed = false;
  removeFocusListener = () => {
    removed = true;
    unlisten?.();
  };
  getCurrentWindow()
    .onFocusChanged((event) => {
      // Back from the browser, finished or not: the buttons become usable again.
      if (event.payload !== true || providerInProgress === null) return;
      providerInProgress = null;
      refreshAccountDialog();
      // A callback comes back with the window; when none follows, the browser probably went elsewhere.
      if (noCallbackCheck !== null) clearTimeout(noCallbackCheck);
      noCallbackCheck = setTimeout(() => {
        noCallbackCheck = null;
        if (authService.isBrowserSignInPending() && !authService.getCachedAuthState().isAuthenticated) showNoCallback();
      }, CALLBACK_GRACE_AFTER_FOCUS_MS);
    })
    .then((stop) => {
      if (removed) stop();
      else unlisten = stop;
    })
    .catch((error: unknown) => logger.error('[ACCOUNT_DIALOG] Window focus listener failed:', error));
}

export function initializeAccountDialog(): void {
  cleanupAccountDialog();
  const dialog = dialogElement();
  if (!dialog) {
    logger.warn('[ACCOUNT_DIALOG] Dialog not found during initialization');
    return;
  }
  const closeButton = document.getElementById(CLOSE_BUTTON_ID);
  const onClose = (): void => closeAccountDialog();
  const onCancel = (event: Event): void => {
    if (isMobile()) event.preventDefault();
  };
  const onBackdrop = (event: MouseEvent): void => {
    if (event.target === dialog && !isMobile()) closeAccountDialog();
  };
  closeButton?.addEventListener('click', onClose);
  dialog.addEventListener('cancel', onCancel);
  dialog.addEventListener('click', onBackdrop);
  listenForWindowFocus();
  authService.onBrowserSignInWithoutCallback(() => {
    providerInProgress = null;
    showNoCallback();
  });
  removeListeners = () => {
    authService.onBrowserSignInWithoutCallback(null);
    if (noCallbackCheck !== null) clearTimeout(noCallbackCheck);
    noCallbackCheck = null;
    closeButton?.removeEventListener('click', onClose);
    dialog.removeEventListener('cancel', onCancel);
    dialog.removeEventListener('click', onBackdrop);
    removeFocusListener?.();
    removeFocusListener = null;
  };
  logger.debug('[ACCOUNT_DIALOG] Initialized');
}

export function cleanupAccountDialog(): void {
  removeListeners?.();
  removeListeners = null;
}

export function openAccountDialog(): void {
  const dialog = dialogElement();
  if (!dialog) {
    logger.warn('[ACCOUNT_DIALOG] Dialog element not found');
    return;
  }
  if (removeListeners === null) initializeAccountDialog();
  render();
  if (!dialog.open) dialog.showModal();
}

export function closeAccountDialog(): void {
  const dialog = dialogElement();
  if (dialog?.open) dialog.close();
}

export function refreshAccountDialog(): void {
  if (dialogElement()?.open) render();
}

export function clearAuthenticating(): void {
  providerInProgress = null;
}

/** The provider whose sign-in the dialog is waiting for. */
export function getProviderInProgress(): OAuthProvider | null {
  return providerInProgress;
}
