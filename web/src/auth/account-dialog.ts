// The account dialog: sign in with a provider, or see who is signed in and sign out.
import { confirmDialog, getCurrentWindow, isAppShellAvailable, type UnlistenFn } from '../lib/backend-bridge';
import { DisposableStore, listenTo } from '../lib/disposables';
import { ErrorDialogService } from '../lib/error-dialog-service';
import type { PlatformQueries } from '../lib/platform';
import type { SyncControl } from '../lib/sync-connection';
import { t } from '../i18n/i18n';
import { logger } from '../logger';
import { renderAccountDialog, type AccountDialogActions } from './account-dialog-renderer';
import type { AuthService, OAuthProvider } from './auth-service';

const DIALOG_ID = 'account-modal';
const CONTENT_ID = 'account-modal-content';
const CLOSE_BUTTON_ID = 'account-close-btn';

/** How long after the person comes back from the browser a callback still counts as on its way. */
export const CALLBACK_GRACE_AFTER_FOCUS_MS = 5000;

function dialogElement(): HTMLDialogElement | null {
  const element = document.getElementById(DIALOG_ID);
  return element instanceof HTMLDialogElement ? element : null;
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

export interface AccountDialogDeps {
  readonly auth: Pick<
    AuthService,
    | 'getCachedAuthState'
    | 'signInWithGoogle'
    | 'signInWithApple'
    | 'signOut'
    | 'isBrowserSignInPending'
    | 'onBrowserSignInWithoutCallback'
  >;
  readonly platform: PlatformQueries;
  /** Cloud sync, turned off after a sign-out from the dialog. */
  readonly sync: SyncControl;
}

export function createAccountDialog({ auth, platform, sync }: AccountDialogDeps) {
  let providerInProgress: OAuthProvider | null = null;
  // The browser sign-in ended (or looks stuck) without its callback: the dialog names the likely cause.
  let noCallback = false;
  let noCallbackCheck: ReturnType<typeof setTimeout> | null = null;
  // The dialog's listeners of one initialisation; null while it is not initialised.
  let listening: DisposableStore | null = null;

  function render(): void {
    const dialog = dialogElement();
    const container = document.getElementById(CONTENT_ID);
    if (!dialog || !container) {
      logger.warn('[ACCOUNT_DIALOG] Dialog content elements not found');
      return;
    }
    const state = auth.getCachedAuthState();
    if (state.isAuthenticated) {
      providerInProgress = null;
      noCallback = false;
    }
    renderAccountDialog(
      dialog,
      container,
      { isAuthenticated: state.isAuthenticated, isMobile: platform.isMobile(), email: state.email, noCallback },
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
      await (provider === 'google' ? auth.signInWithGoogle() : auth.signInWithApple());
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
      ({ error } = await auth.signOut());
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
    void sync
      .disable()
      .catch((disableError: unknown) => logger.error('[ACCOUNT_DIALOG] Disabling sync failed:', disableError));
    closeAccountDialog();
  }

  const actions: AccountDialogActions = {
    signInWithGoogle: () => void startSignIn('google'),
    signInWithApple: () => void startSignIn('apple'),
    signOut: () => void signOut(),
  };

  function listenForWindowFocus(listening: DisposableStore): void {
    if (!isAppShellAvailable()) return;
    let unlisten: UnlistenFn | null = null;
    let removed = false;
    listening.addCleanup(() => {
      removed = true;
      void unlisten?.().catch(() => undefined);
    });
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
          if (auth.isBrowserSignInPending() && !auth.getCachedAuthState().isAuthenticated) showNoCallback();
        }, CALLBACK_GRACE_AFTER_FOCUS_MS);
      })
      .then((stop) => {
        if (removed) void stop().catch(() => undefined);
        else unlisten = stop;
      })
      .catch((error: unknown) => logger.error('[ACCOUNT_DIALOG] Window focus listener failed:', error));
  }

  function initializeAccountDialog(): void {
    cleanupAccountDialog();
    const dialog = dialogElement();
    if (!dialog) {
      logger.warn('[ACCOUNT_DIALOG] Dialog not found during initialization');
      return;
    }
    const closeButton = document.getElementById(CLOSE_BUTTON_ID);
    const onClose = (): void => closeAccountDialog();
    const onCancel = (event: Event): void => {
      if (platform.isMobile()) event.preventDefault();
    };
    const onBackdrop = (event: MouseEvent): void => {
      if (event.target === dialog && !platform.isMobile()) closeAccountDialog();
    };
    const started = new DisposableStore();
    listening = started;
    if (closeButton) started.add(listenTo(closeButton, 'click', onClose));
    started.add(listenTo(dialog, 'cancel', onCancel));
    started.add(listenTo(dialog, 'click', onBackdrop));
    listenForWindowFocus(started);
    auth.onBrowserSignInWithoutCallback(() => {
      providerInProgress = null;
      showNoCallback();
    });
    started.addCleanup(() => {
      auth.onBrowserSignInWithoutCallback(null);
      if (noCallbackCheck !== null) clearTimeout(noCallbackCheck);
      noCallbackCheck = null;
    });
    logger.debug('[ACCOUNT_DIALOG] Initialized');
  }

  function cleanupAccountDialog(): void {
    const started = listening;
    listening = null;
    started?.dispose();
  }

  function openAccountDialog(): void {
    const dialog = dialogElement();
    if (!dialog) {
      logger.warn('[ACCOUNT_DIALOG] Dialog element not found');
      return;
    }
    if (listening === null) initializeAccountDialog();
    render();
    if (!dialog.open) dialog.showModal();
  }

  function closeAccountDialog(): void {
    const dialog = dialogElement();
    if (dialog?.open) dialog.close();
  }

  function refreshAccountDialog(): void {
    if (dialogElement()?.open) render();
  }

  function clearAuthenticating(): void {
    providerInProgress = null;
  }

  /** The provider whose sign-in the dialog is waiting for. */
  function getProviderInProgress(): OAuthProvider | null {
    return providerInProgress;
  }

  return {
    initialize: initializeAccountDialog,
    cleanup: cleanupAccountDialog,
    open: openAccountDialog,
    close: closeAccountDialog,
    refresh: refreshAccountDialog,
    clearAuthenticating,
    getProviderInProgress,
  };
}

export type AccountDialog = ReturnType<typeof createAccountDialog>;
