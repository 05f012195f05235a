import { afterEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import { createPlatformDetection } from '../lib/platform';
import { createSettingsManager, type SettingsManagerDeps } from './settings-manager';
import { freshStorage } from '../../tests/fresh-storage';
import { createSettingsStore } from './store';

let shell: ShellDouble;

/** A settings manager over the platform the host reports. */
async function onPlatform(platform: string, page?: SettingsManagerDeps['page']) {
  shell = installShellDouble({ platform });
  const detection = createPlatformDetection();
  await detection.initialize();
  const settings = createSettingsStore({ persisted: freshStorage().persisted, platform: detection });
  return createSettingsManager({ page, settings, platform: detection });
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
    expect(CONTROLS.filter(manager.isSettingsControlSkipped)).toEqual(skipped);
  });

  it('starts its settings page with that filter', async () => {
    const initializeSettingsUI = vi.fn(async (_filter: (id: string) => boolean) => undefined);
    const manager = await onPlatform('linux', {
      initializeSettingsUI,
      cleanupSettingsUI: vi.fn(),
      refreshAuthUI: vi.fn(),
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
