// What one status report of the realtime channel means for the feed.

export type RealtimeSubscriptionDecision =
  'ignore' | 'subscribed' | 'pending' | 'runtime-disconnected' | 'startup-failed';

const TERMINAL_STATUSES: ReadonlySet<string> = new Set(['CHANNEL_ERROR', 'TIMED_OUT', 'CLOSED']);

export function isTerminalRealtimeStatus(status: string): boolean {
  return TERMINAL_STATUSES.has(status);
}

export function resolveRealtimeSubscriptionStatus(
  status: string,
  hasSubscribed: boolean,
  terminalHandled: boolean,
): RealtimeSubscriptionDecision {
  if (terminalHandled) return 'ignore';
  if (status === 'SUBSCRIBED') return 'subscribed';
  if (!isTerminalRealtimeStatus(status)) return 'pending';
  return hasSubscribed ? 'runtime-disconnected' : 'startup-failed';
}

/** A `system` message of the realtime service about a channel. */
export interface RealtimeSystemMessage {
  extension?: unknown;
  status?: unknown;
  message?: unknown;
}

export type SystemMessageDecision = 'ignore' | 'confirmed' | 'failed';

/**
 * The join reply (SUBSCRIBED) comes before the service has made the change subscription; it reports that
 * afterwards in a `system` message of the `postgres_changes` extension: "ok" once it exists, "error" for
 * each failed try (it tries again by itself). Only after "ok" does a change reach the channel.
 */
export function resolveSystemMessage(
  message: RealtimeSystemMessage | null | undefined,
  confirmed: boolean,
): SystemMessageDecision {
  if (!message || message.extension !== 'postgres_changes') return 'ignore';
  if (message.status === 'ok') return confirmed ? 'ignore' : 'confirmed';
  if (message.status === 'error') return 'failed';
  return 'ignore';
}

/** The text of a failed change subscription, for the sync status. */
export function systemMessageText(message: RealtimeSystemMessage): string {
  const text = typeof message.message === 'string' && message.message !== '' ? message.message : 'unknown error';
  return `Realtime subscription failed: ${text}`;
}
