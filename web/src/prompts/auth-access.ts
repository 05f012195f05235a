// What Smart Paste needs of sign-in: the signed-in state from memory, the current session for its
// access token, and the account dialog. Tests put their own sign-in in its place.
import { openAccountDialog as openRealAccountDialog } from '../auth/account-dialog';
import { authService } from '../auth/auth-service';
import { logger } from '../logger';

export interface PromptsCachedAuthState {
  readonly isAuthenticated: boolean;
}

export interface PromptsSession {
  readonly access_token?: string | null;
}

export interface PromptsAuth {
  getCachedAuthState(): PromptsCachedAuthState;
  getSession(): Promise<PromptsSession | null>;
  openAccountDialog(): void | Promise<void>;
}

const signInService: PromptsAuth = {
  getCachedAuthState: () => authService.getCachedAuthState(),
  getSession: () => authService.getSession(),
  openAccountDialog: () => openRealAccountDialog(),
};

let auth: PromptsAuth = signInService;

/** Puts another sign-in in place; answers the function that brings the real one back. */
export function setPromptsAuth(service: PromptsAuth): () => void {
  auth = service;
  return () => {
    if (auth === service) auth = signInService;
  };
}

export function promptsAuth(): PromptsAuth {
  return auth;
}

export function isSignedIn(): boolean {
  try {
    return auth.getCachedAuthState().isAuthenticated === true;
  } catch {
    return false;
  }
}

/** Opens the account dialog; its own failures are logged, never thrown at the caller. */
export function openAccountDialog(): void {
  try {
    void Promise.resolve(auth.openAccountDialog()).catch((error: unknown) =>
      logger.error('[PROMPTS] Could not open the account dialog', error),
    );
  } catch (error) {
    logger.error('[PROMPTS] Could not open the account dialog', error);
  }
}
