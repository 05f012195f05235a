// What one status report of the realtime channel means for the feed.

export type RealtimeSubscriptionDecision = 'ignore' | 'subscribed' | 'pending' | 'runtime-disconnected' | 'startup-failed';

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
