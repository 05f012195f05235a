// The router of the program's own links, wired to the bridge, the sign-in service and the dialogs.
import { isDevelopmentBuild } from '../config';
import { t } from '../i18n/i18n';
import {
  ask,
  getCurrentDeepLinks,
  getCurrentWebviewWindow,
  invoke,
  isAppShellAvailable,
  onDeepLinkOpen,
} from '../lib/backend-bridge';
import { ErrorDialogService } from '../lib/error-dialog-service';
import { NotificationService } from '../lib/notification-service';
import { logger } from '../logger';
import { createDetachedSupabaseClient, getSupabaseClient } from '../sync/supabase-client';
import type { AccountDialog } from './account-dialog';
import type { AuthService } from './auth-service';
import { extractAndValidateTokensFromUrl, getAuthErrorMessageKey } from './auth-token-validator';
import { createDeepLinkRouter } from './deep-link-handler-core';

export interface DeepLinkHandlerDeps {
  readonly auth: Pick<AuthService, 'isBrowserSignInPending' | 'endBrowserSignIn'>;
  readonly dialog: Pick<AccountDialog, 'clearAuthenticating'>;
}

/** The router over the page's sign-in service and account dialog. */
export function createDeepLinkHandler({ auth, dialog }: DeepLinkHandlerDeps) {
  const router = createDeepLinkRouter({
    clearAuthenticating: () => dialog.clearAuthenticating(),
    extractAndValidateTokensFromUrl,
    getAuthErrorMessageKey,
    getCurrentDeepLinks,
    getCurrentWebviewWindow,
    getSupabaseClient: () => getSupabaseClient(),
    createDetachedClient: () => createDetachedSupabaseClient(),
    takePendingDeepLinks: () => invoke('take_pending_deep_links'),
    isDirectJwtAuthAllowed: () => isDevelopmentBuild,
    isSignInRequested: () => auth.isBrowserSignInPending(),
    endSignInRequest: () => auth.endBrowserSignIn(),
    confirmUnrequestedSignIn: () =>
      // "Yes" can hand the account over to someone else: Enter must not say it.
      ask(t('auth.unrequestedSignInMessage'), {
        title: t('auth.unrequestedSignInTitle'),
        kind: 'warning',
        cancelByDefault: true,
      }),
    logger,
    notifySuccess: () => NotificationService.sendMobile(t('auth.loginSuccessTitle'), t('auth.loginSuccessMessage')),
    onDeepLinkOpen,
    showError: (title, message) => ErrorDialogService.showError(title, message, { group: 'sign-in-failure' }),
    translate: (key, params) => t(key, params),
  });

  return {
    async initialize(): Promise<void> {
      if (!isAppShellAvailable()) return;
      await router.initialize();
    },
    cleanup(): void {
      router.cleanup();
    },
    handleDeepLink(link: string): Promise<void> {
      return router.handleDeepLink(link);
    },
  };
}

export type DeepLinkHandler = ReturnType<typeof createDeepLinkHandler>;
