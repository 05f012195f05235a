// Sign-in, the account manager and deep-link routing: their start-up steps and clean-ups.
import type { AccountDialog } from './account-dialog';
import type { AccountManager } from './account-manager';
import type { AuthService } from './auth-service';
import type { DeepLinkHandler } from './deep-link-handler';

/** What sign-in's start-up runs: the page's sign-in service, its account manager and dialog. */
export interface AuthParts {
  readonly auth: Pick<AuthService, 'initialize'>;
  readonly accountManager: AccountManager;
  readonly accountDialog: Pick<AccountDialog, 'cleanup'>;
  readonly deepLinkHandler: Pick<DeepLinkHandler, 'initialize' | 'cleanup'>;
}

/** The start-up steps and clean-ups of sign-in; the page's composition takes them once. */
export function authStartup({ auth, accountManager, accountDialog, deepLinkHandler }: AuthParts) {
  return {
    start: {
      auth: () => auth.initialize(),
      account: () => accountManager.initialize(),
      deepLink: () => deepLinkHandler.initialize(),
    },
    cleanup: {
      accountDialog: () => accountDialog.cleanup(),
      deepLinkRouter: () => deepLinkHandler.cleanup(),
    },
  };
}
