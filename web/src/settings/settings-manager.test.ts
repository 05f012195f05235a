import { afterEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';

let shell: ShellDouble;

async function onPlatform(platform: string) {
  shell = installShellDouble({ platform });
  vi.resetModules();
  await (await import('../lib/platform')).initializePlatform();
  return import('./settings-manager');
}

afterEach(() => shell.uninstall());

const CONTROLS = [
  'language',
  'polling-interval',
  'theme-preference',
  'cloud-sync',
  'hide-on-select',
  'auto-paste-on-select',
  'stay-on-top',
  'transparent-background',
  'start-hidden-on-boot',
  'automatic-updates',
  'hide-dock-icon',
];

describe('platform filter of the settings controls', () => {
  it.each([
    ['linux', ['hide-dock-icon']],
    ['macos', []],
    [
      'android',
      [
        'hide-on-select',
        'auto-paste-on-select',
        'stay-on-top',
        'transparent-background',
        'start-hidden-on-boot',
        'automatic-updates',
        'hide-dock-icon',
      ],
    ],
  ])('on %s skips %j', async (platform, skipped) => {
    const manager = await onPlatform(platform);
    expect(CONTROLS.filter(manager.pageSettingsManager.get().isSettingsControlSkipped)).toEqual(skipped);
  });

  it('starts its settings page with that filter', async () => {
    const { createSettingsManager } = await onPlatform('linux');
    const initializeSettingsUI = vi.fn(async (_filter: (id: string) => boolean) => undefined);
    const { pagePlatform } = await import('../lib/platform');
    const { settingsStore } = await import('./store');
    const manager = createSettingsManager({
      page: { initializeSettingsUI, cleanupSettingsUI: vi.fn(), refreshAuthUI: vi.fn() },
      settings: settingsStore,
      platform: pagePlatform.get(),
    });
    await manager.initializeSettings();
    expect(initializeSettingsUI).toHaveBeenCalledWith(manager.isSettingsControlSkipped);
  });
});

describe('cacheAccessibilityStatus', () => {
  it.each([
    ['macos', 1],
    ['linux', 0],
  ])('on %s asks for the paste permission %i times', async (platform, times) => {
    const manager = await onPlatform(platform);
    await manager.cacheAccessibilityStatus();
    expect(shell.callsTo('check_accessibility_permissions')).toHaveLength(times);
  });
});
