// Sync failures that heal by themselves (offline, a busy or failing backend, a timeout) are told
// apart from refusals that do not (no session, access refused): only the latter turn sync off.
import type { SupabaseClient } from '@supabase/supabase-js';

/** A failure that retrying cannot mend. */
export class SyncRefusedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'SyncRefusedError';
  }
}

/** An error answered by the backend's REST interface, with its HTTP status (0: no answer at all). */
export class BackendRequestError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly code: string | undefined,
  ) {
    super(message);
    this.name = 'BackendRequestError';
  }
}

interface PostgrestLikeError {
  message?: unknown;
  code?: unknown;
}

/** The backend's answer as an error of ours: lasting refusals become `SyncRefusedError`. */
export function backendError(error: PostgrestLikeError, status: number): Error {
  const message =
    typeof error.message === 'string' && error.message !== '' ? error.message : `Request failed (${status})`;
  const code = typeof error.code === 'string' ? error.code : undefined;
  // 42501: the database's access rules refused the row.
  if (status === 403 || code === '42501') return new SyncRefusedError(message);
  return new BackendRequestError(message, status, code);
}

/** Whether trying the same request again later may succeed. */
export function isTransientSyncError(error: unknown): boolean {
  if (error instanceof SyncRefusedError) return false;
  if (error instanceof BackendRequestError) {
    const { status } = error;
    return status === 0 || status === 401 || status === 408 || status === 429 || status >= 500;
  }
  // Network failures of the client surface as plain errors (TypeError from fetch, timeouts).
  return true;
}

/**
 * The user the backend reports for a client's session, or null when it has none or refuses it. A
 * backend that cannot answer now (offline, no answer in time, a server error) is not a signed-out
 * user: that throws a transient error, so an enabling tries again rather than fail as not signed in.
 */
export async function signedInUserId(client: Pick<SupabaseClient, 'auth'>): Promise<string | null> {
  const { data, error } = await client.auth.getUser();
  if (error) {
    const status = typeof error.status === 'number' ? error.status : 0;
    if (error.name === 'AuthRetryableFetchError' || status === 0 || status >= 500)
      throw new BackendRequestError(error.message, status, error.code);
    return null;
  }
  return data.user?.id ?? null;
}

/** Capped exponential delays: attempt 1 waits the first, later ones twice the last, up to the cap. */
export function backoffDelay(attempt: number, firstMs: number, capMs: number): number {
  const exponent = Math.max(0, Math.min(attempt - 1, 30));
  return Math.min(capMs, firstMs * 2 ** exponent);
}
