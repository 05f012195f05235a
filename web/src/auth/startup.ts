// Sign-in, the account manager and deep-link routing in their start-up and clean-up slots.
import { registerCleanupStep, registerStartupStep } from '../lib/startup-slots';
import { accountManager } from './account-manager';
import { cleanupAccountDialog } from './account-dialog';
import { authService } from './auth-service';
import { deepLinkHandler } from './deep-link-handler';

/** Puts sign-in, the account manager and deep-link routing into their slots; main calls it once. */
export function installAuthStartup(): void {
  registerStartupStep('auth', () => authService.initialize());
  registerStartupStep('account', () => accountManager.initialize());
  registerStartupStep('deepLink', () => deepLinkHandler.initialize());
  registerCleanupStep('accountDialog', cleanupAccountDialog);
  registerCleanupStep('deepLinkRouter', () => deepLinkHandler.cleanup());
}
