import { describe, expect, it } from 'vitest';
import {
  resolveRealtimeSubscriptionStatus,
  resolveSystemMessage,
  systemMessageText,
} from './realtime-subscription-status';
import { VersionGuard } from './version-guard';

describe('subscription status decisions', () => {
  it.each<[boolean, string, boolean, string]>([
    [true, 'SUBSCRIBED', false, 'ignore'],
    [true, 'CLOSED', true, 'ignore'],
    [false, 'SUBSCRIBED', false, 'subscribed'],
    [false, 'SUBSCRIBED', true, 'subscribed'],
    [false, 'JOINING', false, 'pending'],
    [false, 'CHANNEL_ERROR', true, 'runtime-disconnected'],
    [false, 'TIMED_OUT', true, 'runtime-disconnected'],
    [false, 'CLOSED', false, 'startup-failed'],
  ])('terminal handled %s, %s, subscribed before %s → %s', (handled, status, seen, decision) => {
    expect(resolveRealtimeSubscriptionStatus(status, seen, handled)).toBe(decision);
  });
});

describe('system messages of the realtime service', () => {
  it.each([
    [{ extension: 'postgres_changes', status: 'ok', message: 'Subscribed to PostgreSQL' }, false, 'confirmed'],
    [{ extension: 'postgres_changes', status: 'ok', message: 'Subscribed to PostgreSQL' }, true, 'ignore'],
    [{ extension: 'postgres_changes', status: 'error', message: 'Unable to subscribe' }, false, 'failed'],
    [{ extension: 'postgres_changes', status: 'error', message: 'Unable to subscribe' }, true, 'failed'],
    [{ extension: 'system', status: 'error', message: 'Token has expired' }, false, 'ignore'],
    [{ extension: 'system', status: 'ok', message: 'Replication connection established' }, false, 'ignore'],
    [null, false, 'ignore'],
  ])('%o with the subscription confirmed before: %s → %s', (message, confirmed, decision) => {
    expect(resolveSystemMessage(message, confirmed)).toBe(decision);
  });

  it('names the reason of a failed subscription', () => {
    expect(systemMessageText({ message: 'Realtime was unable to connect to the project database' })).toBe(
      'Realtime subscription failed: Realtime was unable to connect to the project database',
    );
    expect(systemMessageText({})).toBe('Realtime subscription failed: unknown error');
  });
});

describe('version guard', () => {
  const v1 = { id: 'a', created_at: '2026-01-01T00:00:00+00:00', updated_at: '2026-01-01T00:00:01+00:00' };
  const v2 = { ...v1, updated_at: '2026-01-01T00:00:02+00:00' };

  it('applies a version once, refuses older and duplicate ones, treats a missing version as always new', () => {
    const guard = new VersionGuard();
    expect(guard.canApplyIncomingItem(v2)).toBe(true);
    guard.markAppliedItemVersion(v2);
    expect(guard.canApplyIncomingItem(v2)).toBe(false);
    expect(guard.canApplyIncomingItem(v1)).toBe(false);
    guard.markAppliedItemVersion(v1);
    expect(guard.recordedVersion('a')).toBe(v2.updated_at);
    expect(guard.canApplyIncomingItem({ id: 'a', created_at: null, updated_at: null })).toBe(true);
    expect(guard.canApplyIncomingItem({ ...v1, updated_at: null, created_at: '2026-01-01T00:00:03+00:00' })).toBe(true);
  });

  it('lets the delete of the version held here through, but not a delete older than it', () => {
    const guard = new VersionGuard();
    guard.markAppliedItemVersion(v2);
    expect(guard.canApplyDelete(v2)).toBe(true);
    expect(guard.canApplyDelete(v1)).toBe(false);
    expect(guard.canApplyDelete({ id: 'a' })).toBe(true);
  });

  it("holds for one account: what was applied or deleted in one does not hold back another's row of the same id", () => {
    const guard = new VersionGuard();
    guard.forAccount('ana');
    guard.markAppliedItemVersion(v2);
    guard.markDeleted({ id: 'a' }, '2026-01-01T00:00:05+00:00');
    guard.forAccount('ana');
    expect(guard.canApplyIncomingItem(v2)).toBe(false);
    guard.forAccount('bob');
    expect(guard.canApplyIncomingItem(v1)).toBe(true);
  });
});
