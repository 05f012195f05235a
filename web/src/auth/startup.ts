// Sign-in, the account manager and deep-link routing: their start-up steps and clean-ups.
import { accountManager } from './account-manager';
import { cleanupAccountDialog } from './account-dialog';
import { authService } from './auth-service';
import { deepLinkHandler } from './deep-link-handler';

/** The start-up steps and clean-ups of sign-in; the page's composition takes them once. */
export function authStartup() {
  return {
    start: {
      auth: () => authService.initialize(),
      account: () => accountManager.initialize(),
      deepLink: () => deepLinkHandler.initialize(),
    },
    cleanup: {
      accountDialog: cleanupAccountDialog,
      deepLinkRouter: () => deepLinkHandler.cleanup(),
    },
  };
}
