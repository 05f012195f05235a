import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, type ShellDouble } from '../tests/shell-double';
import { escapeControlCharacters, formatLogLine } from './logger';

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

describe('control characters in a logged text', () => {
  it.each([
    ['a line break that would start a forged line', 'ok\n[ERROR] forged line', 'ok\\n[ERROR] forged line'],
    ['carriage return, tab and NUL', 'a\r\tb\u0000', 'a\\r\\tb\\x00'],
    ['a terminal escape and DEL', '\u001b[31mred\u007f', '\\x1b[31mred\\x7f'],
    ['C1 next line and the Unicode separators', 'a\u0085b\u2028c\u2029', 'a\\u0085b\\u2028c\\u2029'],
    ['plain text, non-Latin letters and a written-out backslash', 'naïve 日本 \\n', 'naïve 日本 \\n'],
  ])('%s', (_name, text, escaped) => {
    expect(escapeControlCharacters(text)).toBe(escaped);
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

  it('sends a message, its context and a clipboard text as one line', async () => {
    const { logger } = await loadLogger(false);
    logger.error('[CLIPBOARD] Read failed:\n[ERROR] forged line', 'copied\r\ntext');
    logger.warn('[SYNC] Refused', new Error('backend says\n[INFO] forged'));
    expect(await nativeLines()).toEqual([
      [5, '[CLIPBOARD] Read failed:\\n[ERROR] forged line copied\\r\\ntext'],
      [4, '[SYNC] Refused backend says\\n[INFO] forged'],
    ]);
  });

  it('still writes a line that leaves no breadcrumb', async () => {
    const { logger } = await loadLogger(false);
    logger.info('[CLIPBOARD] Added clipboard-changed entry');
    expect(await nativeLines()).toEqual([[3, '[CLIPBOARD] Added clipboard-changed entry']]);
  });

  it('does not let a failing native log reach the caller', async () => {
    shell.fail('plugin:log|log_batch', 'log plugin gone');
    const { logger } = await loadLogger(false);
    expect(() => logger.error('[APP] lost')).not.toThrow();
    await nativeLines();
  });

  describe('batches', () => {
    const batches = (): unknown[][] =>
      shell
        .callsTo('plugin:log|log_batch')
        .map((call) => (call.args.records as { message: unknown }[]).map((r) => r.message));

    it('sends the lines of one run of code as one request, in order, and later lines after its answer', async () => {
      let answer: (() => void) | undefined;
      shell.handle('plugin:log|log_batch', () => new Promise<null>((resolve) => (answer = () => resolve(null))));
      const { logger, flushLog } = await loadLogger(false);
      logger.info('a');
      logger.warn('b');
      await vi.waitFor(() => expect(batches()).toEqual([['a', 'b']]));
      logger.info('c');
      logger.info('d');
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(batches()).toEqual([['a', 'b']]);
      answer?.();
      await vi.waitFor(() =>
        expect(batches()).toEqual([
          ['a', 'b'],
          ['c', 'd'],
        ]),
      );
      answer?.();
      await flushLog();
    });

    it('gathers held lines for a while, sends an error and what came before it at once, and the rest on release', async () => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
      try {
        const { logger, flushLog, holdLogLines, HELD_LINES_MS } = await loadLogger(false);
        const release = holdLogLines();
        logger.info('held 1');
        logger.info('held 2');
        await vi.advanceTimersByTimeAsync(HELD_LINES_MS - 1);
        expect(batches()).toEqual([]);
        await vi.advanceTimersByTimeAsync(1);
        await flushLog();
        expect(batches()).toEqual([['held 1', 'held 2']]);
        logger.info('held 3');
        logger.error('failed');
        await vi.advanceTimersByTimeAsync(0);
        expect(batches()).toEqual([
          ['held 1', 'held 2'],
          ['held 3', 'failed'],
        ]);
        logger.info('held 4');
        await vi.advanceTimersByTimeAsync(1);
        release();
        await flushLog();
        expect(batches()).toEqual([['held 1', 'held 2'], ['held 3', 'failed'], ['held 4']]);
      } finally {
        vi.useRealTimers();
      }
    });

    it('sends what is left when asked to, and when the page goes away', async () => {
      const { logger, flushLog, holdLogLines } = await loadLogger(false);
      holdLogLines();
      logger.info('before quit');
      await flushLog();
      expect(batches()).toEqual([['before quit']]);
      logger.info('at unload');
      window.dispatchEvent(new Event('pagehide'));
      await vi.waitFor(() => expect(batches()).toEqual([['before quit'], ['at unload']]));
    });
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
