import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, isLogCall, type ShellDouble } from '../../../tests/shell-double';
import * as bridge from './index';
import { flushLog } from '../../logger';

const PNG_DATA_URL = 'data:image/png;base64,iVBORw0KGgo=';

describe('in a plain browser', () => {
  let fetchSpy: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    fetchSpy = vi.spyOn(globalThis, 'fetch');
  });

  const fallbacks: [string, () => unknown, unknown][] = [
    ['invokeShowApp', () => bridge.invokeShowApp(), undefined],
    ['invokeHideAndPaste', () => bridge.invokeHideAndPaste(), undefined],
    ['invokeExitApp', () => bridge.invokeExitApp(), undefined],
    ['setPollingInterval', () => bridge.setPollingInterval(1500), undefined],
    ['invokeSetStayOnTop', () => bridge.invokeSetStayOnTop(true), undefined],
    ['invokeSetDockIconVisibility', () => bridge.invokeSetDockIconVisibility(true), undefined],
    ['invokeUpdateTrayLanguage', () => bridge.invokeUpdateTrayLanguage('es'), undefined],
    ['invokeCheckAccessibilityPermissions', () => bridge.invokeCheckAccessibilityPermissions(), false],
    ['invokeRequestAccessibilityPermissions', () => bridge.invokeRequestAccessibilityPermissions(), false],
    ['saveImageAsFile', () => bridge.saveImageAsFile(PNG_DATA_URL), false],
    ['getAppVersion', () => bridge.getAppVersion(), null],
    ['getOsPlatform', () => bridge.getOsPlatform(), null],
    ['getHostname', () => bridge.getHostname(), null],
    ['isAutostartEnabled', () => bridge.isAutostartEnabled(), false],
    ['setAutostart', () => bridge.setAutostart(true), undefined],
    ['readClipboardImage', () => bridge.readClipboardImage(), null],
    ['checkForUpdate', () => bridge.checkForUpdate(), null],
    ['flushAppStoreStorage', () => bridge.createStoreFile().flushAppStoreStorage(), undefined],
    ['isAppShellAvailable', () => bridge.isAppShellAvailable(), false],
  ];

  it.each(fallbacks)('%s answers its fallback without reaching the host', async (_name, call, expected) => {
    expect(await call()).toEqual(expected);
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  // Pass-throughs have no fallback: they fail, and their callers test the shell first.
  const passThroughs: [string, () => Promise<unknown>, string][] = [
    ['readText', () => bridge.readText(), 'plugin:clipboard-manager|read_text'],
    ['writeText', () => bridge.writeText('x'), 'plugin:clipboard-manager|write_text'],
    ['writeImage', () => bridge.writeImage(new Uint8Array([1])), 'plugin:clipboard-manager|write_image'],
    ['ask', () => bridge.ask('Sure?'), 'plugin:dialog|ask'],
    ['message', () => bridge.message('Done'), 'plugin:dialog|message'],
    ['getCurrentDeepLinks', () => bridge.getCurrentDeepLinks(), 'plugin:deep-link|get_current'],
    ['invoke', () => bridge.invoke('take_pending_deep_links'), 'take_pending_deep_links'],
    ['openAuthSession', () => bridge.openAuthSession('https://x.example', 'quillory'), 'open_auth_session'],
    ['getCurrentWindow().isFocused', () => bridge.getCurrentWindow().isFocused(), 'plugin:window|is_focused'],
    ['listen', () => bridge.listen('clipboard-changed', () => undefined), 'listen'],
    ['onDeepLinkOpen', () => bridge.onDeepLinkOpen(() => undefined), 'listen'],
  ];

  it.each(passThroughs)('%s fails as not in the app', async (_name, call, cmd) => {
    await expect(call()).rejects.toThrow(`Not running inside the app: ${cmd}`);
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it('nativeSignInWithApple fails at once', async () => {
    await expect(bridge.nativeSignInWithApple()).rejects.toThrow('Native Apple sign-in requires the application shell');
  });

  it('confirmDialog uses the browser confirm box with the message only', async () => {
    // happy-dom has no confirm box of its own.
    const confirm = vi.fn(() => true);
    Object.defineProperty(window, 'confirm', { value: confirm, configurable: true, writable: true });
    try {
      expect(await bridge.confirmDialog('Sign out?', 'Sign out')).toBe(true);
      expect(confirm).toHaveBeenCalledWith('Sign out?');
    } finally {
      Reflect.deleteProperty(window, 'confirm');
    }
  });

  it('openExternalUrl checks the allow-list, then opens a new browser window', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await bridge.openExternalUrl('https://quillory.example/pricing');
    expect(open).toHaveBeenCalledWith('https://quillory.example/pricing', '_blank');
    await expect(bridge.openExternalUrl('https://evil.example/')).rejects.toThrow(
      'Blocked external URL with disallowed host: evil.example',
    );
    expect(open).toHaveBeenCalledTimes(1);
  });
});

describe('inside the app', () => {
  let shell: ShellDouble;
  beforeEach(() => {
    shell = installShellDouble();
  });
  afterEach(() => {
    shell.uninstall();
    vi.useRealTimers();
  });

  const commands: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ['invokeShowApp', () => bridge.invokeShowApp(), 'show_app', {}],
    ['invokeHideAndPaste', () => bridge.invokeHideAndPaste(), 'hide_and_paste', {}],
    ['invokeExitApp', () => bridge.invokeExitApp(), 'exit_app', {}],
    ['setPollingInterval', () => bridge.setPollingInterval(1500), 'set_polling_interval', { intervalMs: 1500 }],
    ['invokeSetStayOnTop', () => bridge.invokeSetStayOnTop(false), 'set_stay_on_top', { enabled: false }],
    [
      'invokeSetDockIconVisibility',
      () => bridge.invokeSetDockIconVisibility(true),
      'set_dock_icon_visibility',
      { hidden: true },
    ],
    [
      'invokeUpdateTrayLanguage',
      () => bridge.invokeUpdateTrayLanguage('pt'),
      'update_tray_language',
      { language: 'pt' },
    ],
    [
      'openAuthSession',
      () => bridge.openAuthSession('https://a.example', 'quillory').catch(() => undefined),
      'open_auth_session',
      { url: 'https://a.example', callbackScheme: 'quillory' },
    ],
    ['setAutostart on', () => bridge.setAutostart(true), 'plugin:autostart|enable', {}],
    ['setAutostart off', () => bridge.setAutostart(false), 'plugin:autostart|disable', {}],
    ['writeText', () => bridge.writeText('hello'), 'plugin:clipboard-manager|write_text', { text: 'hello' }],
    [
      'ask',
      () => bridge.ask('Sure?', { title: 'T', kind: 'warning', okLabel: 'Yes', cancelLabel: 'No' }),
      'plugin:dialog|ask',
      { message: 'Sure?', title: 'T', kind: 'warning', okLabel: 'Yes', cancelLabel: 'No' },
    ],
    [
      'confirmDialog',
      () => bridge.confirmDialog('Sure?'),
      'plugin:dialog|ask',
      { message: 'Sure?', title: 'Confirm', kind: 'warning', okLabel: 'Yes', cancelLabel: 'No' },
    ],
    [
      'message',
      () => bridge.message('Oops', { title: 'T', kind: 'error' }),
      'plugin:dialog|message',
      { message: 'Oops', title: 'T', kind: 'error', okLabel: 'OK' },
    ],
    ['minimize', () => bridge.getCurrentWindow().minimize(), 'plugin:window|minimize', { label: 'main' }],
    [
      'toggleMaximize',
      () => bridge.getCurrentWindow().toggleMaximize(),
      'plugin:window|toggle_maximize',
      { label: 'main' },
    ],
    ['close', () => bridge.getCurrentWindow().close(), 'plugin:window|close', { label: 'main' }],
    ['setFocus', () => bridge.getCurrentWindow().setFocus(), 'plugin:window|set_focus', { label: 'main' }],
    [
      'openExternalUrl',
      () => bridge.openExternalUrl('https://www.quillory.example/a'),
      'plugin:opener|open_url',
      { url: 'https://www.quillory.example/a' },
    ],
  ];

  it.each(commands)('%s sends its command with camelCase arguments', async (_name, call, cmd, args) => {
    await call();
    expect(shell.calls.filter((c) => !isLogCall(c)).map((c) => [c.cmd, c.args])).toEqual([[cmd, args]]);
  });

  it.each([
    ['es', { okLabel: 'Sí', cancelLabel: 'No' }, { okLabel: 'Aceptar' }],
    ['pt', { okLabel: 'Sim', cancelLabel: 'Não' }, { okLabel: 'OK' }],
  ])(
    "the buttons of the host's boxes speak the program's language (%s)",
    async (language, askLabels, messageLabels) => {
      const { setLanguage } = await import('../../i18n/i18n');
      setLanguage(language);
      try {
        await bridge.confirmDialog('¿Seguro?');
        await bridge.message('Listo');
      } finally {
        setLanguage('en');
      }
      const sent = shell.calls.filter((c) => c.cmd.startsWith('plugin:dialog|')).map((c) => c.args);
      expect(sent).toEqual([expect.objectContaining(askLabels), expect.objectContaining(messageLabels)]);
    },
  );

  it('answers the host values of the platform services', async () => {
    shell.handle('plugin:autostart|is_enabled', () => true);
    expect(await bridge.getAppVersion()).toBe('0.2.5');
    expect(bridge.getOsPlatform()).toBe('linux');
    expect(await bridge.getHostname()).toBe('test-host');
    expect(await bridge.isAutostartEnabled()).toBe(true);
  });

  it('asks the host for the version once, and again after a failed answer', async () => {
    const { getAppVersion } = bridge;
    shell.failOnce('plugin:app|version', 'not yet');
    await expect(getAppVersion()).rejects.toThrow('not yet');
    expect(await Promise.all([getAppVersion(), getAppVersion()])).toEqual(['0.2.5', '0.2.5']);
    expect(await getAppVersion()).toBe('0.2.5');
    expect(shell.callsTo('plugin:app|version')).toHaveLength(2);
  });

  it('passes a command error text and code through unchanged', async () => {
    shell.fail('set_stay_on_top', 'Failed to update setting: poisoned lock: another task failed inside');
    await expect(bridge.invokeSetStayOnTop(true)).rejects.toMatchObject({
      message: 'Failed to update setting: poisoned lock: another task failed inside',
      code: 'failed',
    });
  });

  it('turns a failing accessibility command into false and a warning', async () => {
    shell.fail('check_accessibility_permissions', 'denied');
    expect(await bridge.invokeCheckAccessibilityPermissions()).toBe(false);
    await flushLog();
    const log = shell.callsTo('plugin:log|log').map((c) => c.args);
    expect(log).toContainEqual(
      expect.objectContaining({ level: 4, message: '[BRIDGE] Accessibility permissions check failed: denied' }),
    );
  });

  it('saves an image with a local-time default name and its bytes as the request body', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2025, 2, 7, 9, 5, 2));
    shell.handle('save_png_image_file', () => false);
    expect(await bridge.saveImageAsFile(PNG_DATA_URL)).toBe(false);
    const [call] = shell.callsTo('save_png_image_file');
    expect(call?.args).toEqual({ defaultFilename: 'clipboard-2025-03-07-090502.png' });
    expect(Array.from(call?.body ?? [])).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  });

  it('reads a clipboard image: size from the 8-byte header, then straight RGBA', async () => {
    const answer = new Uint8Array([2, 0, 0, 0, 1, 0, 0, 0, 10, 20, 30, 255, 40, 50, 60, 128]);
    shell.handle('plugin:clipboard-manager|read_image', () => answer);
    const image = await bridge.readClipboardImage();
    expect(await image?.size()).toEqual({ width: 2, height: 1 });
    expect([...((await image?.rgba()) ?? [])]).toEqual([10, 20, 30, 255, 40, 50, 60, 128]);
  });

  it.each([
    ['The clipboard content is not available in the requested format', 'no_format', undefined],
    ['The clipboard is empty', 'clipboard_empty', undefined],
    ['X selection owner vanished', 'failed', '[BRIDGE] Failed to read clipboard image: X selection owner vanished'],
    // The code decides, not the words.
    ['clipboard is empty', 'failed', '[BRIDGE] Failed to read clipboard image: clipboard is empty'],
  ])('a clipboard image read failing with "%s" (%s) answers null', async (text, code, warning) => {
    shell.fail('plugin:clipboard-manager|read_image', text, code);
    expect(await bridge.readClipboardImage()).toBeNull();
    await flushLog();
    const warnings = shell
      .callsTo('plugin:log|log')
      .filter((c) => c.args.level === 4)
      .map((c) => c.args.message);
    expect(warnings).toEqual(warning === undefined ? [] : [warning]);
  });

  it('writes a PNG image as the request body', async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);
    await bridge.writeImage(png);
    const [call] = shell.callsTo('plugin:clipboard-manager|write_image');
    expect(call?.args).toEqual({});
    expect([...(call?.body ?? [])]).toEqual([...png]);
  });

  it('delivers events until the listener is removed', async () => {
    const seen: unknown[] = [];
    const unlisten = await bridge.listen<string>('paste-error', (event) => seen.push(event.payload));
    shell.fireEvent('paste-error', 'no focus');
    await unlisten();
    shell.fireEvent('paste-error', 'again');
    expect(seen).toEqual(['no focus']);
    expect(shell.listenerCount('paste-error')).toBe(0);
  });

  it('hands deep-link batches and focus changes to their handlers', async () => {
    const links: string[][] = [];
    const focus: boolean[] = [];
    await bridge.onDeepLinkOpen((urls) => links.push(urls));
    await bridge.getCurrentWindow().onFocusChanged((event) => focus.push(event.payload));
    shell.fireEvent('deep-link://new-url', ['quillory://auth/callback?code=1']);
    shell.fireEvent(bridge.WINDOW_FOCUS_CHANGED_EVENT, false, { window: 'main' });
    expect(links).toEqual([['quillory://auth/callback?code=1']]);
    expect(focus).toEqual([false]);
  });

  it('loads the update handle on first use and installs through it', async () => {
    shell.handle('plugin:updater|check', () => ({ rid: 7, version: '0.3.0', currentVersion: '0.2.5' }));
    shell.handle('plugin:updater|download_and_install', () => null);
    const update = await bridge.checkForUpdate();
    expect(update?.version).toBe('0.3.0');
    await update?.downloadAndInstall();
    expect(shell.callsTo('plugin:updater|download_and_install').map((c) => c.args)).toEqual([
      { rid: 7, onEvent: expect.any(Number) },
    ]);
  });
});
