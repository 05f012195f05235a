// Error reporting with a DSN configured; the client itself is replaced by a recorder.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as SentryModule from '@sentry/browser';

const client = vi.hoisted(() => ({
  init: vi.fn(),
  addBreadcrumb: vi.fn(),
  captureException: vi.fn(() => 'event-1'),
  captureMessage: vi.fn(),
  flush: vi.fn(async () => true),
  spans: [] as { name: string; op?: string; attributes: Record<string, unknown> }[],
}));

vi.mock('@sentry/browser', () => ({
  init: client.init,
  addBreadcrumb: client.addBreadcrumb,
  captureException: client.captureException,
  captureMessage: client.captureMessage,
  flush: client.flush,
  startSpan: (
    options: { name: string; op?: string; attributes: Record<string, unknown> },
    callback: (span: unknown) => unknown,
  ) => {
    const span = { name: options.name, op: options.op, attributes: { ...options.attributes } };
    client.spans.push(span);
    return callback({ setAttribute: (key: string, value: unknown) => (span.attributes[key] = value) });
  },
}));

vi.mock('../config', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../config')>();
  return {
    ...actual,
    buildSettings: {
      ...actual.buildSettings,
      APP_SENTRY_DSN: '  https://0123@ingest.errors.example/1  ',
      APP_SENTRY_TRACES_SAMPLE_RATE: '2',
    },
  };
});

type InitOptions = SentryModule.BrowserOptions & {
  beforeBreadcrumb: (b: SentryModule.Breadcrumb) => SentryModule.Breadcrumb | null;
};

describe('with a DSN configured', () => {
  beforeEach(() => {
    vi.resetModules();
    client.spans.length = 0;
  });

  it('initialises the client once, without personal data, with the release and tags', async () => {
    const sentry = await import('./sentry');
    sentry.initSentry();
    sentry.initSentry();
    expect(client.init).toHaveBeenCalledTimes(1);
    const options = client.init.mock.calls[0]?.[0] as InitOptions;
    expect(options).toMatchObject({
      dsn: 'https://0123@ingest.errors.example/1',
      release: 'quillory-client@0.2.5',
      tracesSampleRate: 1,
      dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [], urlQueryParams: false },
      initialScope: { tags: { app_version: '0.2.5', runtime: 'renderer' } },
    });
  });

  it.each([
    ['a console line with a session', { category: 'console', message: '{"access_token":"x"}' }, null],
    [
      'console arguments with a deep link',
      { category: 'console', message: 'link', data: { arguments: ['quillory://auth?x'] } },
      null,
    ],
    ['a plain console line', { category: 'console', message: 'ready' }, { category: 'console', message: 'ready' }],
  ])('the client drops breadcrumbs it records itself when sensitive: %s', async (_name, breadcrumb, expected) => {
    const sentry = await import('./sentry');
    sentry.initSentry();
    const options = client.init.mock.calls.at(-1)?.[0] as InitOptions;
    expect(options.beforeBreadcrumb(breadcrumb)).toEqual(expected);
  });

  it('logs leave breadcrumbs, except sensitive ones', async () => {
    const { logger } = await import('../logger');
    client.addBreadcrumb.mockClear();
    logger.warn('[SYNC] Reconnecting', { attempt: 2 });
    logger.info('[CLIPBOARD] Added entry');
    expect(client.addBreadcrumb.mock.calls).toEqual([
      [{ category: 'logger', level: 'warning', message: '[SYNC] Reconnecting', data: { context: '{"attempt":2}' } }],
    ]);
  });

  it('records spans as ok or error and keeps the step failure', async () => {
    const { runRendererSpan } = await import('./observability');
    expect(
      await runRendererSpan('app.startup.settings', { operation: 'startup', phase: 'settings' }, async () => 5),
    ).toBe(5);
    await expect(
      runRendererSpan('clipboard.read_text', { operation: 'clipboard' }, async () => {
        throw new Error('denied');
      }),
    ).rejects.toThrow('denied');
    expect(client.spans).toEqual([
      {
        name: 'app.startup.settings',
        op: 'startup',
        attributes: { operation: 'startup', phase: 'settings', status: 'ok', platform: 'web' },
      },
      {
        name: 'clipboard.read_text',
        op: 'clipboard',
        attributes: { operation: 'clipboard', phase: 'unknown', status: 'error', platform: 'web' },
      },
    ]);
  });

  it('answers the test report event id, or fails when sending times out', async () => {
    const sentry = await import('./sentry');
    expect(await sentry.captureSettingsTestError()).toBe('event-1');
    expect(client.captureException).toHaveBeenLastCalledWith(new Error('Quillory settings Sentry test error'), {
      fingerprint: ['quillory-settings-sentry-test-error'],
      tags: { source: 'settings', trigger: 'manual-test' },
    });
    expect(client.flush).toHaveBeenLastCalledWith(2000);
    client.flush.mockResolvedValueOnce(false);
    await expect(sentry.captureSettingsTestError()).rejects.toThrow('Timed out flushing Sentry test error.');
  });
});

describe('start-up watchdog', () => {
  beforeEach(() => {
    vi.resetModules();
    vi.useFakeTimers();
    client.captureMessage.mockClear();
  });
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  it.each<[string, string, boolean, number]>([
    ['a start-up still showing its overlay', '<div id="loading-overlay"></div>', false, 1],
    ['an overlay already fading out', '<div id="loading-overlay" class="hidden"></div>', false, 0],
    ['an overlay already removed', '', false, 0],
    ['a start-up that ended in time', '<div id="loading-overlay"></div>', true, 0],
  ])('%s: %d report(s)', async (_name, markup, stopInTime, reports) => {
    document.body.innerHTML = markup;
    const observability = await import('./observability');
    const threshold = observability.STARTUP_WATCHDOG_THRESHOLD_MS;
    observability.startStartupWatchdog();
    vi.advanceTimersByTime(threshold - 1);
    if (stopInTime) observability.stopStartupWatchdog();
    vi.advanceTimersByTime(threshold * 2);
    expect(client.captureMessage).toHaveBeenCalledTimes(reports);
    if (reports > 0) {
      expect(client.captureMessage).toHaveBeenCalledWith('Renderer startup loading overlay still visible', {
        level: 'warning',
        tags: { operation: 'startup_watchdog', phase: 'loading_overlay', status: 'timeout', platform: 'web' },
        contexts: { startup: { thresholdMs: threshold } },
      });
    }
  });

  it.each([
    ['', 12000],
    ['15000', 15000],
    ['0', 0],
    ['-5', 12000],
    ['soon', 12000],
  ])('threshold setting %j gives %d ms', async (text, ms) => {
    const { parseStartupWatchdogThreshold } = await import('./observability');
    expect(parseStartupWatchdogThreshold(text)).toBe(ms);
  });
});

describe('without a DSN', () => {
  it('the settings test report fails with the not-configured text', async () => {
    vi.resetModules();
    vi.doUnmock('../config');
    const sentry = await import('./sentry');
    await expect(sentry.captureSettingsTestError()).rejects.toThrow(
      'Sentry is not configured. Set APP_SENTRY_DSN to send test errors.',
    );
  });

  it('runs steps without spans, and starts no watchdog timer', async () => {
    vi.resetModules();
    vi.doUnmock('../config');
    vi.useFakeTimers();
    client.spans.length = 0;
    const observability = await import('./observability');
    expect(await observability.runRendererSpan('app.startup.initialize', { operation: 'startup' }, () => 'done')).toBe(
      'done',
    );
    observability.startStartupWatchdog();
    expect(vi.getTimerCount()).toBe(0);
    expect(client.spans).toEqual([]);
    vi.useRealTimers();
  });
});
