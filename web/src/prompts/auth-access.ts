// What Smart Paste needs of sign-in: the signed-in state from memory, the current session for its
// access token, and the account dialog. The sign-in service installs itself here; until it does,
// nobody counts as signed in and a run opens nothing but a log line.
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

const signedOut: PromptsAuth = {
  getCachedAuthState: () => ({ isAuthenticated: false }),
  getSession: async () => null,
  openAccountDialog: () => logger.warn('[PROMPTS] Sign-in is not available in this build'),
};

let auth: PromptsAuth = signedOut;

/** Installs the sign-in service; answers the function that takes it out again. */
export function setPromptsAuth(service: PromptsAuth): () => void {
  auth = service;
  return () => {
    if (auth === service) auth = signedOut;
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
    void Promise.resolve(auth.openAccountDialog()).catch((error: unknown) => logger.error('[PROMPTS] Could not open the account dialog', error));
  } catch (error) {
    logger.error('[PROMPTS] Could not open the account dialog', error);
  }
}
