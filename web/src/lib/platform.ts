// Which platform the page runs on, detected once at start-up and shown as classes on the body.
import { logger } from '../logger';
import { getOsPlatform, isAppShellAvailable, type Platform } from './backend-bridge';
import { toErrorMessage } from './error-utils';

export interface PlatformInfo {
  readonly platform: Platform;
  readonly isMobile: boolean;
  readonly isDesktop: boolean;
  /** True when the shell did not supply the information (plain browser, or a ?platform= override). */
  readonly isWeb: boolean;
}

const DEFAULT_DESKTOP: PlatformInfo = Object.freeze({
  platform: 'linux',
  isMobile: false,
  isDesktop: true,
  isWeb: false,
});
const MOBILE_WIDTH_PX = 768;

const OVERRIDES: Readonly<Record<string, { platform: Platform; mobile: boolean }>> = {
  macos: { platform: 'macos', mobile: false },
  windows: { platform: 'windows', mobile: false },
  linux: { platform: 'linux', mobile: false },
  ios: { platform: 'ios', mobile: true },
  android: { platform: 'android', mobile: true },
};

function info(platform: Platform, mobile: boolean, isWeb: boolean): PlatformInfo {
  return { platform, isMobile: mobile, isDesktop: !mobile, isWeb };
}

function formFactor(platformInfo: PlatformInfo): string {
  return platformInfo.isMobile ? 'mobile' : 'desktop';
}

function applyBodyClasses(platformInfo: PlatformInfo): void {
  const platformClass = platformInfo.isMobile ? 'mobile-platform' : 'desktop-platform';
  const platformSpecific = `platform-${platformInfo.platform}`;
  document.body.classList.add(platformClass, platformSpecific);
  if (platformInfo.isWeb) document.body.classList.add('web-platform');
  logger.debug(`[PLATFORM] Applied CSS classes: ${platformClass}, ${platformSpecific}`);
}

function overrideFromAddress(): PlatformInfo | undefined {
  const platformParam = new URLSearchParams(window.location.search).get('platform');
  if (platformParam === null) return undefined;
  logger.info(`[PLATFORM] Override detected: ?platform=${platformParam}`);
  const override = OVERRIDES[platformParam.toLowerCase()];
  if (!override) {
    logger.warn(`[PLATFORM] Unknown platform override: ${platformParam}`);
    return undefined;
  }
  return info(override.platform, override.mobile, true);
}

function detectInShell(): PlatformInfo {
  try {
    logger.debug('[PLATFORM] Calling getOsPlatform()');
    const name = getOsPlatform();
    if (name === null) throw new Error('The shell did not report a platform');
    logger.debug(`[PLATFORM] getOsPlatform() returned: ${name}`);
    const platformInfo = info(name, name === 'android' || name === 'ios', false);
    logger.info(`[PLATFORM] Detected: ${name} (${formFactor(platformInfo)})`);
    return platformInfo;
  } catch (error) {
    logger.error(`[PLATFORM] Failed to detect platform: ${toErrorMessage(error)}`);
    logger.error(`[PLATFORM] Error stack: ${error instanceof Error && error.stack ? error.stack : 'No stack'}`);
    logger.info('[PLATFORM] Using default desktop platform as fallback');
    return DEFAULT_DESKTOP;
  }
}

/** The platform of one page: detected once by `initialize`, answered from memory afterwards. */
export interface PlatformDetection {
  initialize(): Promise<PlatformInfo>;
  info(): PlatformInfo;
  isMobile(): boolean;
  isMacOS(): boolean;
  isIOS(): boolean;
}

/** The platform queries the features take. */
export type PlatformQueries = Pick<PlatformDetection, 'isMobile' | 'isMacOS'>;

export function createPlatformDetection(): PlatformDetection {
  let detected: PlatformInfo | undefined;

  async function initialize(): Promise<PlatformInfo> {
    if (detected) return detected;
    logger.info('[PLATFORM] Starting platform initialization...');
    const override = overrideFromAddress();
    if (override) {
      detected = override;
      logger.info(`[PLATFORM] Using override: ${override.platform} (${formFactor(override)})`);
      applyBodyClasses(override);
      logger.info(`[PLATFORM] Platform initialization complete (override): ${JSON.stringify(override)}`);
      return override;
    }
    let platformInfo: PlatformInfo;
    if (isAppShellAvailable()) {
      platformInfo = detectInShell();
    } else {
      platformInfo = info('linux', window.innerWidth <= MOBILE_WIDTH_PX, true);
      logger.info('[PLATFORM] Web environment detected');
    }
    detected = platformInfo;
    applyBodyClasses(platformInfo);
    logger.info(`[PLATFORM] Platform initialization complete: ${JSON.stringify(platformInfo)}`);
    return platformInfo;
  }

  function current(): PlatformInfo {
    if (detected) return detected;
    logger.warn('[PLATFORM] Platform not initialized, returning default desktop');
    return DEFAULT_DESKTOP;
  }

  return {
    initialize,
    info: current,
    isMobile: () => current().isMobile,
    isMacOS: () => current().platform === 'macos',
    isIOS: () => current().platform === 'ios',
  };
}

/**
 * The platform of this document. The host reports it once and it never changes while the page
 * lives, so it is one constant of the module rather than a service handed around: the composition
 * root detects it once at start (`initializePlatform`) and hands this same detection to the
 * features it builds; the shared helpers ask it through the functions below.
 */
export const documentPlatform: PlatformDetection = createPlatformDetection();

export function initializePlatform(): Promise<PlatformInfo> {
  return documentPlatform.initialize();
}

export function getPlatformInfo(): PlatformInfo {
  return documentPlatform.info();
}

export function isMobile(): boolean {
  return documentPlatform.isMobile();
}

export function isMacOS(): boolean {
  return documentPlatform.isMacOS();
}

export function isIOS(): boolean {
  return documentPlatform.isIOS();
}
