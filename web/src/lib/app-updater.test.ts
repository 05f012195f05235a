import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createAppUpdater,
  createUpdaterEventReporter,
  isDevelopmentFlag,
  type AppUpdater,
  type AppUpdaterDependencies,
  type AppUpdaterSnapshot,
  type UpdateHandle,
  type UpdaterEvent,
  type UpdaterEventMembers,
} from './app-updater';

let updater: AppUpdater;

beforeEach(() => {
  updater = createAppUpdater();
});

interface Run {
  snapshots: AppUpdaterSnapshot[];
  events: Array<[UpdaterEvent, UpdaterEventMembers]>;
  info: string[];
  warn: string[];
  spans: string[];
  deps: Partial<AppUpdaterDependencies>;
  check: ReturnType<typeof vi.fn<() => Promise<UpdateHandle | null>>>;
  install: ReturnType<typeof vi.fn<() => Promise<void>>>;
}

// A release build in the shell on the desktop, with every dependency recorded.
function prepare(
  overrides: Partial<AppUpdaterDependencies> & { offered?: string | null; installError?: unknown } = {},
): Run {
  const { offered = null, installError, ...rest } = overrides;
  const install = vi.fn(async (): Promise<void> => {
    if (installError !== undefined) throw installError;
  });
  const check = vi.fn(async (): Promise<UpdateHandle | null> =>
    offered === null ? null : { version: offered, downloadAndInstall: install },
  );
  const run: Run = { snapshots: [], events: [], info: [], warn: [], spans: [], deps: {}, check, install };
  run.deps = {
    isDevelopmentBuild: () => false,
    isAppShellAvailable: () => true,
    isMobile: () => false,
    isAutomaticUpdatesEnabled: () => true,
    getAppVersion: async () => '0.2.5',
    checkForUpdate: check,
    runRendererSpan: async (name, _context, step) => {
      run.spans.push(name);
      return step();
    },
    logInfo: (message) => run.info.push(message),
    logWarn: (message) => run.warn.push(message),
    reportUpdaterEvent: async (event, members) => {
      run.events.push([event, members]);
    },
    ...rest,
  };
  updater.subscribe((snapshot) => run.snapshots.push(snapshot));
  return run;
}

const statuses = (run: Run) => run.snapshots.map((s) => s.status);

describe('when the updater does not run', () => {
  it.each([
    ['a development build', { isDevelopmentBuild: () => true }],
    ['a plain browser', { isAppShellAvailable: () => false }],
    ['a mobile platform', { isMobile: () => true }],
  ])('%s is unsupported and never asks the update service', async (_name, override) => {
    const run = prepare(override);
    await updater.initialize(run.deps);
    expect(run.snapshots).toEqual([
      { status: 'idle', appVersion: null, updateVersion: null },
      { status: 'unsupported', appVersion: null, updateVersion: null },
    ]);
    expect(run.check).not.toHaveBeenCalled();
    expect(run.events).toEqual([]);
  });

  it('is disabled with automatic updates off, and a later call looks at the setting again', async () => {
    let enabled = false;
    const run = prepare({ isAutomaticUpdatesEnabled: () => enabled });
    await updater.initialize(run.deps);
    expect(updater.snapshot()).toEqual({ status: 'disabled', appVersion: null, updateVersion: null });
    expect(run.check).not.toHaveBeenCalled();

    enabled = true;
    await updater.initialize(run.deps);
    expect(run.check).toHaveBeenCalledTimes(1);
    expect(updater.snapshot().status).toBe('up-to-date');
  });

  it.each([
    ['development flag true', true, true],
    ['development flag "true"', 'true', true],
    ['development flag false', false, false],
    ['development flag "1"', '1', false],
  ])('%s', (_name, flag, expected) => {
    expect(isDevelopmentFlag(flag)).toBe(expected);
  });
});

describe('one check per launch', () => {
  it('finds nothing: checking, up to date, and events startup then up-to-date', async () => {
    const run = prepare();
    await updater.initialize(run.deps);
    expect(run.snapshots.slice(1)).toEqual([
      { status: 'checking', appVersion: '0.2.5', updateVersion: null },
      { status: 'up-to-date', appVersion: '0.2.5', updateVersion: null },
    ]);
    expect(run.events).toEqual([
      ['startup', { appVersion: '0.2.5' }],
      ['up-to-date', { appVersion: '0.2.5' }],
    ]);
    expect(run.info).toEqual(['[UPDATER] App is up to date']);
    expect(run.spans).toEqual(['app.updater.check']);
  });

  it('installs an offered release and ends pending restart', async () => {
    const run = prepare({ offered: '0.3.0' });
    await updater.initialize(run.deps);
    expect(statuses(run)).toEqual(['idle', 'checking', 'available', 'installing', 'pending-restart']);
    expect(run.snapshots.slice(2).every((s) => s.appVersion === '0.2.5' && s.updateVersion === '0.3.0')).toBe(true);
    expect(run.install).toHaveBeenCalledTimes(1);
    expect(run.events.map(([event]) => event)).toEqual(['startup', 'available', 'installing', 'installed']);
    expect(run.events[3]?.[1]).toEqual({ appVersion: '0.2.5', updateVersion: '0.3.0' });
    expect(run.info).toEqual([
      '[UPDATER] Found update 0.3.0',
      '[UPDATER] Downloading and installing update 0.3.0 in the background',
      '[UPDATER] Installed update 0.3.0; it will activate on the next app launch',
    ]);
    expect(run.spans).toEqual(['app.updater.check', 'app.updater.install']);
  });

  it('waits for each report before it goes on', async () => {
    const order: string[] = [];
    const run = prepare({
      offered: '0.3.0',
      reportUpdaterEvent: async (event) => {
        await new Promise((resolve) => setTimeout(resolve, 5));
        order.push(`report ${event}`);
      },
    });
    run.check.mockImplementation(async () => {
      order.push('check');
      return { version: '0.3.0', downloadAndInstall: async () => void order.push('install') };
    });
    await updater.initialize(run.deps);
    expect(order).toEqual([
      'report startup',
      'check',
      'report available',
      'report installing',
      'install',
      'report installed',
    ]);
  });

  it.each([
    ['the version query', { getAppVersion: async () => Promise.reject(new Error('no version')) }, null, 'no version'],
    [
      'the update service',
      { checkForUpdate: async () => Promise.reject('manifest is not JSON') },
      '0.2.5',
      'manifest is not JSON',
    ],
    [
      'the installation',
      { offered: '0.3.0', installError: new Error('signature mismatch') },
      '0.2.5',
      'signature mismatch',
    ],
    [
      'a failure without a message',
      { checkForUpdate: async () => Promise.reject(undefined) },
      '0.2.5',
      'Unknown error',
    ],
  ])('a failure of %s ends failed with its message', async (_name, override, appVersion, message) => {
    const run = prepare(override as Partial<AppUpdaterDependencies>);
    await expect(updater.initialize(run.deps)).resolves.toBeUndefined();
    expect(updater.snapshot()).toEqual({
      status: 'failed',
      appVersion,
      updateVersion: null,
      errorMessage: message,
    });
    expect(run.events.at(-1)).toEqual(['failed', { error: message }]);
    expect(run.warn).toEqual([`[UPDATER] Update check failed: ${message}`]);
  });

  it('does nothing on a second call once a check has begun, also after a failure', async () => {
    const run = prepare({ checkForUpdate: async () => Promise.reject(new Error('offline')) });
    await updater.initialize(run.deps);
    const published = run.snapshots.length;
    await updater.initialize({ ...run.deps, checkForUpdate: run.check });
    expect(run.snapshots).toHaveLength(published);
    expect(run.check).not.toHaveBeenCalled();
  });

  it('gives a late subscriber the final snapshot at once, and stops calling a removed one', async () => {
    const run = prepare();
    const early: AppUpdaterSnapshot[] = [];
    const stop = updater.subscribe((s) => early.push(s));
    stop();
    await updater.initialize(run.deps);
    expect(early.map((s) => s.status)).toEqual(['idle']);
    const late = vi.fn();
    updater.subscribe(late);
    expect(late).toHaveBeenCalledExactlyOnceWith({ status: 'up-to-date', appVersion: '0.2.5', updateVersion: null });
  });
});

// A loopback observer that records what the updater posts to it.
async function startObserver(
  status = 204,
): Promise<{ url: string; posts: Array<{ headers: IncomingMessage['headers']; body: any }>; server: Server }> {
  const posts: Array<{ headers: IncomingMessage['headers']; body: any }> = [];
  const server = createServer((request, response) => {
    let text = '';
    request.on('data', (chunk) => (text += chunk));
    request.on('end', () => {
      response.setHeader('access-control-allow-origin', '*');
      response.setHeader('access-control-allow-headers', 'content-type');
      if (request.method === 'POST') posts.push({ headers: request.headers, body: JSON.parse(text) });
      response.statusCode = request.method === 'POST' ? status : 204;
      response.end();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}/updater-events`, posts, server };
}

describe('event report', () => {
  let observer: Awaited<ReturnType<typeof startObserver>> | undefined;
  afterEach(async () => {
    await new Promise((resolve) => observer?.server.close(resolve) ?? resolve(undefined));
    observer = undefined;
  });

  it('posts startup then up-to-date to the configured address during a check that finds nothing', async () => {
    observer = await startObserver();
    const run = prepare();
    const now = () => new Date('2026-12-16T11:30:00.000Z');
    await updater.initialize({
      ...run.deps,
      reportUpdaterEvent: createUpdaterEventReporter(observer.url, undefined, now),
    });
    expect(observer.posts.map((p) => p.body)).toEqual([
      { event: 'startup', timestamp: '2026-12-16T11:30:00.000Z', appVersion: '0.2.5' },
      { event: 'up-to-date', timestamp: '2026-12-16T11:30:00.000Z', appVersion: '0.2.5' },
    ]);
    expect(observer.posts[0]?.headers['content-type']).toBe('application/json');
  });

  it.each([
    ['an empty address', ''],
    ['a blank address', '   '],
  ])('sends nothing with %s', async (_name, url) => {
    const send = vi.fn();
    await createUpdaterEventReporter(url, send)('startup', { appVersion: '0.2.5' });
    expect(send).not.toHaveBeenCalled();
  });

  it.each([
    ['answers an error status', async () => (observer = await startObserver(500)).url, 'HTTP 500'],
    ['is not listening', async () => 'http://127.0.0.1:9/updater-events', ''],
  ])('logs a warning and goes on when the observer %s', async (_name, address, reason) => {
    const { logger } = await import('../logger');
    const warn = vi.spyOn(logger, 'warn');
    const run = prepare();
    await updater.initialize({
      ...run.deps,
      reportUpdaterEvent: createUpdaterEventReporter(await address()),
    });
    expect(updater.snapshot().status).toBe('up-to-date');
    const lines = warn.mock.calls.map(([line]) => line);
    expect(lines).toHaveLength(2);
    expect(lines[0]).toMatch(/^\[UPDATER\] Failed to report updater E2E event startup: /);
    expect(lines[0]).toContain(reason);
    expect(lines[1]).toMatch(/^\[UPDATER\] Failed to report updater E2E event up-to-date: /);
  });
});
