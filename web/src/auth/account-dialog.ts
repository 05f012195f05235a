// The account dialog: sign in with a provider, or see who is signed in and sign out.
import { confirmDialog, getCurrentWindow, isAppShellAvailable, type UnlistenFn } from '../lib/backend-bridge';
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
  if (auth.isAuthenticated) providerInProgress = null;
  renderAccountDialog(dialog, container, { isAuthenticated: auth.isAuthenticated, isMobile: isMobile(), email: auth.email }, actions);
}

async function startSignIn(provider: OAuthProvider): Promise<void> {
  providerInProgress = provider;
  try {
    await (provider === 'google' ? authService.signInWithGoogle() : authService.signInWithApple());
  } catch (error) {
    providerInProgress = null;
    refreshAccountDialog();
    logger.error(`[ACCOUNT_DIALOG] ${provider} sign-in failed:`, error);
  }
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
  removeListeners = () => {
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
