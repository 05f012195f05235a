import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import { createPlatformDetection } from './platform';

let shell: ShellDouble | undefined;

function bodyClasses(): string[] {
  return [...document.body.classList].sort();
}

function setWidth(width: number): void {
  Object.defineProperty(window, 'innerWidth', { value: width, configurable: true });
}

beforeEach(() => {
  document.body.className = '';
});

afterEach(() => {
  shell?.uninstall();
  shell = undefined;
  window.history.replaceState({}, '', '/');
  setWidth(1024);
});

describe('platform detection', () => {
  it.each<[string, () => void, string[], { platform: string; isMobile: boolean; isWeb: boolean }]>([
    [
      'a browser 768 px wide',
      () => setWidth(768),
      ['mobile-platform', 'platform-linux', 'web-platform'],
      { platform: 'linux', isMobile: true, isWeb: true },
    ],
    [
      'a browser 769 px wide',
      () => setWidth(769),
      ['desktop-platform', 'platform-linux', 'web-platform'],
      { platform: 'linux', isMobile: false, isWeb: true },
    ],
    [
      'the app on Linux',
      () => (shell = installShellDouble()),
      ['desktop-platform', 'platform-linux'],
      { platform: 'linux', isMobile: false, isWeb: false },
    ],
    [
      'the app on Windows',
      () => (shell = installShellDouble({ platform: 'windows' })),
      ['desktop-platform', 'platform-windows'],
      { platform: 'windows', isMobile: false, isWeb: false },
    ],
    [
      'an IOS override inside the app',
      () => {
        shell = installShellDouble();
        window.history.replaceState({}, '', '/?platform=IOS');
      },
      ['mobile-platform', 'platform-ios', 'web-platform'],
      { platform: 'ios', isMobile: true, isWeb: true },
    ],
    [
      'an unknown override',
      () => {
        shell = installShellDouble();
        window.history.replaceState({}, '', '/?platform=amiga');
      },
      ['desktop-platform', 'platform-linux'],
      { platform: 'linux', isMobile: false, isWeb: false },
    ],
  ])('%s', async (_name, arrange, classes, expected) => {
    arrange();
    const platform = createPlatformDetection();
    const detected = await platform.initialize();
    expect(detected).toEqual({ ...expected, isDesktop: !expected.isMobile });
    expect(bodyClasses()).toEqual(classes);
    expect(platform.isMobile()).toBe(expected.isMobile);
    expect(platform.isIOS()).toBe(expected.platform === 'ios');
  });

  it('logs the unknown override', async () => {
    shell = installShellDouble();
    window.history.replaceState({}, '', '/?platform=amiga');
    await createPlatformDetection().initialize();
    const warnings = (): unknown[] =>
      shell!
        .callsTo('plugin:log|log')
        .filter((c) => c.args.level === 4)
        .map((c) => c.args.message);
    await vi.waitFor(() => expect(warnings()).toEqual(['[PLATFORM] Unknown platform override: amiga']));
  });

  it('answers the default desktop before detection, with a warning each time', async () => {
    shell = installShellDouble();
    const platform = createPlatformDetection();
    expect([platform.isMobile(), platform.isMacOS()]).toEqual([false, false]);
    const warnings = (): unknown[] =>
      shell!
        .callsTo('plugin:log|log')
        .filter((c) => c.args.level === 4)
        .map((c) => c.args.message);
    await vi.waitFor(() =>
      expect(warnings()).toEqual(Array(2).fill('[PLATFORM] Platform not initialized, returning default desktop')),
    );
    expect(bodyClasses()).toEqual([]);
  });
});
