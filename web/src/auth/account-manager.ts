// Joins sign-in to the rest of the interface: every change of the signed-in user refreshes the
// account dialog, the current view and the settings page's account section, and turns cloud sync
// on after a sign-in (when the user's setting asks for it) and off after a sign-out.
import type { User } from '@supabase/supabase-js';
import type { PlatformQueries } from '../lib/platform';
import type { SyncControl } from '../lib/sync-connection';
import { logger } from '../logger';
import type { SettingsStoreApi } from '../settings/store';
import type { AccountDialog } from './account-dialog';
import { hasAuthUserChanged } from './auth-startup-guards';
import type { AuthService } from './auth-service';

export interface AccountManagerDeps {
  readonly auth: Pick<AuthService, 'getCachedAuthState' | 'onAuthStateChange' | 'getSession'>;
  readonly dialog: Pick<AccountDialog, 'initialize' | 'close' | 'refresh'>;
  readonly settings: SettingsStoreApi;
  readonly sync: SyncControl;
  readonly platform: PlatformQueries;
  /** The current view, rendered again for the new user. */
  readonly view: { updateCurrentView(): Promise<void> };
  /** Brings the settings page's account group in step. */
  refreshAuthUI(): void;
}

export interface AccountManager {
  initialize(): Promise<void>;
}

export function createAccountManager(deps: AccountManagerDeps): AccountManager {
  const { auth, dialog, sync } = deps;
  let lastAppliedUserId: string | null | undefined;

  function disableSync(): void {
    void sync.disable().catch((error: unknown) => logger.error('[ACCOUNT] Failed to disable sync:', error));
  }

  function checkAccess(): void {
    if (!auth.getCachedAuthState().isAuthenticated && sync.isEnabled()) {
      logger.info('[ACCOUNT] Access lost to Sync (signed out), disabling sync');
      disableSync();
    }
  }

  function applyAuthState(user: User | null): void {
    const nextUserId = user?.id ?? null;
    const present = nextUserId !== null;
    if (!hasAuthUserChanged(lastAppliedUserId, nextUserId)) {
      logger.debug(`[ACCOUNT] Auth state unchanged. User present: ${present}`);
      return;
    }
    lastAppliedUserId = nextUserId;
    logger.info(`[ACCOUNT] Auth state changed. User present: ${present}`);
    checkAccess();
    dialog.refresh();
    void deps.view
      .updateCurrentView()
      .catch((error: unknown) => logger.error('[ACCOUNT] Re-rendering the view failed:', error));
    deps.refreshAuthUI();
    if (present) {
      if (deps.platform.isMobile()) dialog.close();
      logger.info('[ACCOUNT] User signed in');
      if (deps.settings.getState().getSyncEnabled()) {
        void sync.enable().catch((error: unknown) => logger.error('[ACCOUNT] Failed to enable sync:', error));
      }
      return;
    }
    dialog.close();
    logger.info('[ACCOUNT] User signed out');
    disableSync();
  }

  return {
    async initialize(): Promise<void> {
      logger.info('[ACCOUNT] Initializing account manager');
      dialog.initialize();
      auth.onAuthStateChange(applyAuthState);
      checkAccess();
      const session = await auth.getSession();
      applyAuthState(session?.user ?? null);
      logger.info('[ACCOUNT] Account manager initialized');
    },
  };
}
