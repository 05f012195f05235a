// Joins sign-in to the rest of the interface: every change of the signed-in user refreshes the
// account dialog, the current view and the settings page's account section, and turns cloud sync
// on after a sign-in (when the user's setting asks for it) and off after a sign-out.
import type { User } from '@supabase/supabase-js';
import { isMobile } from '../lib/platform';
import { getSyncControl } from '../lib/sync-connection';
import { logger } from '../logger';
import { refreshAuthUI } from '../settings/settings-manager';
import { settingsStore } from '../settings/store';
import { viewManager } from '../views/view-manager';
import { closeAccountDialog, initializeAccountDialog, refreshAccountDialog } from './account-dialog';
import { hasAuthUserChanged } from './auth-startup-guards';
import { authService } from './auth-service';

let lastAppliedUserId: string | null | undefined;

function disableSync(): void {
  void getSyncControl()
    .disable()
    .catch((error: unknown) => logger.error('[ACCOUNT] Failed to disable sync:', error));
}

function checkAccess(): void {
  if (!authService.getCachedAuthState().isAuthenticated && getSyncControl().isEnabled()) {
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
  refreshAccountDialog();
  void viewManager
    .updateCurrentView()
    .catch((error: unknown) => logger.error('[ACCOUNT] Re-rendering the view failed:', error));
  refreshAuthUI();
  if (present) {
    if (isMobile()) closeAccountDialog();
    logger.info('[ACCOUNT] User signed in');
    if (settingsStore.getState().getSyncEnabled()) {
      void getSyncControl()
        .enable()
        .catch((error: unknown) => logger.error('[ACCOUNT] Failed to enable sync:', error));
    }
    return;
  }
  closeAccountDialog();
  logger.info('[ACCOUNT] User signed out');
  disableSync();
}

export const accountManager = {
  async initialize(): Promise<void> {
    logger.info('[ACCOUNT] Initializing account manager');
    initializeAccountDialog();
    authService.onAuthStateChange(applyAuthState);
    checkAccess();
    const session = await authService.getSession();
    applyAuthState(session?.user ?? null);
    logger.info('[ACCOUNT] Account manager initialized');
  },
};

/** Forgets the last applied user; for tests. */
export function resetAccountManagerForTests(): void {
  lastAppliedUserId = undefined;
}
