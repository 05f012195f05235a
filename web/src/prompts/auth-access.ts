// What Smart Paste needs of sign-in: the signed-in state from memory, the current session for its
// access token, and the account dialog. The page's composition hands the page's own sign-in to the
// prompts feature; tests hand their own.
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

export function isSignedIn(auth: Pick<PromptsAuth, 'getCachedAuthState'>): boolean {
  try {
    return auth.getCachedAuthState().isAuthenticated === true;
  } catch {
    return false;
  }
}

/** Opens the account dialog; its own failures are logged, never thrown at the caller. */
export function openAccountDialog(auth: Pick<PromptsAuth, 'openAccountDialog'>): void {
  try {
    void Promise.resolve(auth.openAccountDialog()).catch((error: unknown) =>
      logger.error('[PROMPTS] Could not open the account dialog', error),
    );
  } catch (error) {
    logger.error('[PROMPTS] Could not open the account dialog', error);
  }
}
