import { describe, expect, it } from 'vitest';
import {
  buildLogBreadcrumb,
  buildSyncFailureCaptureMetadata,
  getPlatformTag,
  isSentryConfigured,
  parseTraceSampleRate,
  sanitizeSyncContextValue,
  type SyncFailureCaptureInput,
} from './sentry';

describe('log breadcrumbs', () => {
  it.each([
    ['a plain line', 'Loaded', undefined, { category: 'logger', level: 'info', message: 'Loaded' }],
    [
      'a text context',
      'Loaded',
      'settings',
      { category: 'logger', level: 'info', message: 'Loaded', data: { context: 'settings' } },
    ],
    [
      'a record context',
      'Loaded',
      { count: 3 },
      { category: 'logger', level: 'info', message: 'Loaded', data: { context: '{"count":3}' } },
    ],
    [
      'an error context',
      'Failed',
      new TypeError('bad input'),
      { category: 'logger', level: 'info', message: 'Failed', data: { error: 'TypeError: bad input' } },
    ],
    ['an empty text context', 'Loaded', '', { category: 'logger', level: 'info', message: 'Loaded' }],
    ['a sensitive text context', 'Loaded', 'Bearer abc.def', { category: 'logger', level: 'info', message: 'Loaded' }],
    [
      'a sensitive error',
      'Failed',
      new Error('refresh_token expired'),
      { category: 'logger', level: 'info', message: 'Failed' },
    ],
    [
      'a context that cannot be serialised',
      'Loaded',
      { big: 1n },
      { category: 'logger', level: 'info', message: 'Loaded' },
    ],
  ])('%s', (_name, message, context, expected) => {
    expect(buildLogBreadcrumb('info', message, context)).toEqual(expected);
  });

  it.each([
    '[CLIPBOARD] Added clipboard-changed entry',
    'Opening quillory://auth/callback?code=abc',
    'Header Authorization was sent',
    'Using bearer eyJhbGciOiJIUzI1NiJ9.e30=',
    'Image data:image/png;base64,iVBORw0KGgo=',
    'Executing PROMPT now',
    'token_hash missing',
  ])('leaves no breadcrumb for "%s"', (message) => {
    expect(buildLogBreadcrumb('debug', message)).toBeNull();
  });

  it.each(['Clipboards are fun', 'Prompts loaded', 'tokenized text'])(
    'keeps "%s": only whole words count',
    (message) => {
      expect(buildLogBreadcrumb('debug', message)).not.toBeNull();
    },
  );
});

describe('sync failure reports', () => {
  const input: SyncFailureCaptureInput = {
    source: 'sync-manager',
    operation: 'realtime-subscription',
    phase: 'runtime-disconnected',
    realtimeStatus: 'CHANNEL_ERROR',
    lifecycleState: 'running',
  };

  it('builds the fingerprint and tags', () => {
    const metadata = buildSyncFailureCaptureMetadata({ ...input, retryAttempt: 3 });
    expect(metadata.fingerprint).toEqual(['quillory-sync-realtime-subscription']);
    expect(metadata.tags).toEqual({
      source: 'sync-manager',
      operation: 'realtime-subscription',
      phase: 'runtime-disconnected',
      realtime_status: 'CHANNEL_ERROR',
      lifecycle_state: 'running',
      retry_attempt: '3',
    });
    expect(buildSyncFailureCaptureMetadata(input).tags.retry_attempt).toBe('none');
  });

  const long = 'x'.repeat(300);
  it.each<[string, unknown, unknown]>([
    ['none', undefined, undefined],
    ['a text', '  socket closed  ', { message: 'socket closed' }],
    ['a blank text', '   ', undefined],
    ['a sensitive text', 'quillory://auth/otp?token_hash=1', { message: '[Filtered]' }],
    ['an error', new RangeError('timed out'), { name: 'RangeError', message: 'timed out' }],
    ['an error with an empty message', new Error(''), { name: 'Error', message: '[Filtered]' }],
    ['a number', 42, { message: '42' }],
    [
      'an object',
      { details: long, status: 503, code: '', hint: { nested: true }, extra: 'dropped' },
      { details: `${'x'.repeat(240)}...`, status: 503 },
    ],
    ['an object with nothing usable', { code: '  ', other: 1 }, undefined],
  ])('sanitises a callback error that is %s', (_name, callbackError, expected) => {
    const { contexts } = buildSyncFailureCaptureMetadata({ ...input, callbackError });
    expect(contexts.supabase_realtime.callback_error).toEqual(expected);
  });

  it.each<[unknown, unknown]>([
    [7, 7],
    [false, false],
    [null, undefined],
    [{}, undefined],
    ['  trimmed  ', 'trimmed'],
    ['', undefined],
    ['x'.repeat(240), 'x'.repeat(240)],
    ['x'.repeat(241), `${'x'.repeat(240)}...`],
    ['prompt text', '[Filtered]'],
  ])('sanitizeSyncContextValue(%j) is %j', (value, expected) => {
    expect(sanitizeSyncContextValue(value)).toEqual(expected);
  });
});

describe('client settings', () => {
  it.each<[string | undefined, number]>([
    [undefined, 0.05],
    ['', 0.05],
    ['0.2', 0.2],
    ['2', 1],
    ['-1', 0],
    ['fast', 0.05],
    ['Infinity', 0.05],
  ])('trace sample rate %j gives %d', (text, rate) => {
    expect(parseTraceSampleRate(text)).toBe(rate);
  });

  it.each([
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 'android'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'ios'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
    ['curl/8.0', 'unknown'],
  ])('reports %s as %s', (agent, tag) => {
    expect(getPlatformTag(agent)).toBe(tag);
  });

  it('is off in this build, whose DSN is blank', () => {
    expect(isSentryConfigured()).toBe(false);
  });
});
