import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, type ShellDouble } from '../tests/shell-double';
import { formatLogLine } from './logger';

describe('native log line text', () => {
  it.each<[string, unknown, string]>([
    ['no context', undefined, '[APP] Ready'],
    ['an error', new Error('disk full'), '[APP] Ready disk full'],
    ['a text', 'settings', '[APP] Ready settings'],
    ['a record', { count: 2 }, '[APP] Ready {"count":2}'],
    ['null', null, '[APP] Ready null'],
  ])('with %s', (_name, context, line) => {
    expect(formatLogLine('[APP] Ready', context)).toBe(line);
  });
});

describe('inside the app', () => {
  let shell: ShellDouble;

  async function loadLogger(development: boolean): Promise<typeof import('./logger')> {
    vi.resetModules();
    vi.doMock('./config', async (importOriginal) => ({
      ...(await importOriginal<object>()),
      isDevelopmentBuild: development,
    }));
    return import('./logger');
  }

  async function nativeLines(): Promise<[unknown, unknown][]> {
    await vi.waitFor(() => expect(shell.callsTo('plugin:event|listen')).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 0));
    return shell.callsTo('plugin:log|log').map((call) => [call.args.level, call.args.message]);
  }

  beforeEach(() => {
    shell = installShellDouble();
  });
  afterEach(() => {
    shell.uninstall();
    vi.doUnmock('./config');
  });

  it.each<[string, boolean, [unknown, unknown][]]>([
    [
      'a release build sends info and above',
      false,
      [
        [3, 'i'],
        [4, 'w'],
        [5, 'e x'],
      ],
    ],
    [
      'a development build sends every level',
      true,
      [
        [1, 't'],
        [2, 'd'],
        [3, 'i'],
        [4, 'w'],
        [5, 'e x'],
      ],
    ],
  ])('%s', async (_name, development, expected) => {
    const { logger } = await loadLogger(development);
    logger.trace('t');
    logger.debug('d');
    logger.info('i');
    logger.warn('w');
    logger.error('e', new Error('x'));
    expect(await nativeLines()).toEqual(expected);
  });

  it('still writes a line that leaves no breadcrumb', async () => {
    const { logger } = await loadLogger(false);
    logger.info('[CLIPBOARD] Added clipboard-changed entry');
    expect(await nativeLines()).toEqual([[3, '[CLIPBOARD] Added clipboard-changed entry']]);
  });

  it('does not let a failing native log reach the caller', async () => {
    shell.fail('plugin:log|log', 'log plugin gone');
    const { logger } = await loadLogger(false);
    expect(() => logger.error('[APP] lost')).not.toThrow();
    await nativeLines();
  });

  it('mirrors forwarded native records into the console without colour codes', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await loadLogger(false);
    await vi.waitFor(() => expect(shell.listenerCount('log://log')).toBe(1));
    shell.fireEvent('log://log', { level: 4, message: '\u001b[33mWARN\u001b[0m [TRAY] icon missing' });
    expect(warn).toHaveBeenCalledWith('WARN [TRAY] icon missing');
  });
});

describe('outside the app', () => {
  it('writes nothing, not even to the console', async () => {
    vi.resetModules();
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    const consoleSpies = (['log', 'debug', 'info', 'warn', 'error'] as const).map((level) => vi.spyOn(console, level));
    const { logger } = await import('./logger');
    logger.error('[APP] Something failed', new Error('x'));
    logger.info('[APP] Ready');
    expect(fetchSpy).not.toHaveBeenCalled();
    for (const spy of consoleSpies) expect(spy).not.toHaveBeenCalled();
  });
});
