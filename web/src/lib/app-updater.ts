// The automatic update of the application, run once per launch in the background: ask the update
// service for a newer release, download and install it, and publish every step as a snapshot that
// the settings footer shows. Download, signature check and installation are the native service's;
// the page never sees the package.
import { buildSettings } from '../config';
import { logger } from '../logger';
import { checkForUpdate, getAppVersion, isAppShellAvailable } from './backend-bridge';
import { toErrorMessage } from './error-utils';
import { runRendererSpan } from './observability';
import { isMobile } from './platform';

export type AppUpdaterStatus =
  | 'idle'
  | 'checking'
  | 'up-to-date'
  | 'available'
  | 'installing'
  | 'pending-restart'
  | 'failed'
  | 'disabled'
  | 'unsupported';

export interface AppUpdaterSnapshot {
  readonly status: AppUpdaterStatus;
  readonly appVersion: string | null;
  readonly updateVersion: string | null;
  readonly errorMessage?: string;
}

export type UpdaterEvent = 'startup' | 'up-to-date' | 'available' | 'installing' | 'installed' | 'failed';

export interface UpdaterEventMembers {
  readonly appVersion?: string | null;
  readonly updateVersion?: string | null;
  readonly error?: string;
}

/** What the sequence needs of an offered release. */
export interface UpdateHandle {
  readonly version: string;
  downloadAndInstall(): Promise<void>;
}

export type AppUpdaterListener = (snapshot: AppUpdaterSnapshot) => void;

export interface AppUpdaterDependencies {
  isDevelopmentBuild(): boolean;
  isAppShellAvailable(): boolean;
  isMobile(): boolean;
  isAutomaticUpdatesEnabled(): boolean;
  getAppVersion(): Promise<string | null>;
  checkForUpdate(): Promise<UpdateHandle | null>;
  runRendererSpan<T>(name: string, context: { operation: string; phase?: string }, step: () => Promise<T>): Promise<T>;
  logInfo(message: string): void;
  logWarn(message: string): void;
  reportUpdaterEvent(event: UpdaterEvent, members: UpdaterEventMembers): Promise<void>;
}

/** The development flag counts when it is true or the text "true". */
export function isDevelopmentFlag(flag: unknown): boolean {
  return flag === true || flag === 'true';
}

type FetchLike = (
  url: string,
  init: { method: string; headers: Record<string, string>; body: string },
) => Promise<unknown>;

/**
 * The event report used to observe updates from outside: a POST of each event to the configured
 * address, or nothing when none is configured. A failing report is logged and never stops the update.
 */
export function createUpdaterEventReporter(
  reportUrl: string,
  send: FetchLike = (url, init) => fetch(url, init),
  now: () => Date = () => new Date(),
): (event: UpdaterEvent, members: UpdaterEventMembers) => Promise<void> {
  const url = reportUrl.trim();
  return async (event, members) => {
    if (url === '') return;
    try {
      const response = await send(url, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ event, timestamp: now().toISOString(), ...members }),
      });
      // fetch answers error statuses without throwing; those are failed reports too.
      if (response instanceof Response && !response.ok) throw new Error(`HTTP ${response.status}`);
    } catch (error) {
      logger.warn(`[UPDATER] Failed to report updater E2E event ${event}: ${toErrorMessage(error)}`);
    }
  };
}

export const reportUpdaterEvent = createUpdaterEventReporter(buildSettings.APP_UPDATER_E2E_REPORT_URL);

function defaultDependencies(): AppUpdaterDependencies {
  return {
    isDevelopmentBuild: () => isDevelopmentFlag(import.meta.env.QUILLORY_DEV),
    isAppShellAvailable,
    isMobile,
    isAutomaticUpdatesEnabled: () => true,
    getAppVersion,
    checkForUpdate,
    runRendererSpan,
    logInfo: (message) => logger.info(message),
    logWarn: (message) => logger.warn(message),
    reportUpdaterEvent,
  };
}

const INITIAL_SNAPSHOT: AppUpdaterSnapshot = Object.freeze({ status: 'idle', appVersion: null, updateVersion: null });

/** The update of one page life and the snapshots it publishes. */
export interface AppUpdater {
  snapshot(): AppUpdaterSnapshot;
  /** Adds a listener and calls it at once with the current snapshot; answers its removal. */
  subscribe(listener: AppUpdaterListener): () => void;
  /** Runs the update once per page life; never rejects, every failure ends as `failed`. */
  initialize(overrides?: Partial<AppUpdaterDependencies>): Promise<void>;
}

export function createAppUpdater(): AppUpdater {
  let snapshot: AppUpdaterSnapshot = INITIAL_SNAPSHOT;
  const listeners = new Set<AppUpdaterListener>();
  let updateCheckStarted = false;

  function publish(next: AppUpdaterSnapshot): void {
    snapshot = Object.freeze({ ...next });
    for (const listener of [...listeners]) listener(snapshot);
  }

  function subscribe(listener: AppUpdaterListener): () => void {
    // A wrapper keeps one entry per subscription, so the same function may subscribe twice.
    const entry: AppUpdaterListener = (value) => listener(value);
    listeners.add(entry);
    entry(snapshot);
    return () => {
      listeners.delete(entry);
    };
  }

  async function initialize(overrides: Partial<AppUpdaterDependencies> = {}): Promise<void> {
    const deps: AppUpdaterDependencies = { ...defaultDependencies(), ...overrides };
    if (updateCheckStarted) return;
    if (deps.isDevelopmentBuild() || !deps.isAppShellAvailable() || deps.isMobile()) {
      publish({ status: 'unsupported', appVersion: null, updateVersion: null });
      return;
    }
    if (!deps.isAutomaticUpdatesEnabled()) {
      publish({ status: 'disabled', appVersion: null, updateVersion: null });
      return;
    }
    updateCheckStarted = true;

    let appVersion: string | null = null;
    try {
      appVersion = await deps.getAppVersion();
      await deps.reportUpdaterEvent('startup', { appVersion });
      publish({ status: 'checking', appVersion, updateVersion: null });

      const update = await deps.runRendererSpan('app.updater.check', { operation: 'updater', phase: 'check' }, () =>
        deps.checkForUpdate(),
      );
      if (!update) {
        publish({ status: 'up-to-date', appVersion, updateVersion: null });
        deps.logInfo('[UPDATER] App is up to date');
        await deps.reportUpdaterEvent('up-to-date', { appVersion });
        return;
      }

      const updateVersion = update.version;
      publish({ status: 'available', appVersion, updateVersion });
      deps.logInfo(`[UPDATER] Found update ${updateVersion}`);
      await deps.reportUpdaterEvent('available', { appVersion, updateVersion });

      publish({ status: 'installing', appVersion, updateVersion });
      deps.logInfo(`[UPDATER] Downloading and installing update ${updateVersion} in the background`);
      await deps.reportUpdaterEvent('installing', { appVersion, updateVersion });

      await deps.runRendererSpan('app.updater.install', { operation: 'updater', phase: 'install' }, () =>
        update.downloadAndInstall(),
      );

      publish({ status: 'pending-restart', appVersion, updateVersion });
      await deps.reportUpdaterEvent('installed', { appVersion, updateVersion });
      deps.logInfo(`[UPDATER] Installed update ${updateVersion}; it will activate on the next app launch`);
    } catch (error) {
      const errorMessage = toErrorMessage(error);
      publish({ status: 'failed', appVersion, updateVersion: null, errorMessage });
      try {
        await deps.reportUpdaterEvent('failed', { error: errorMessage });
      } catch (reportError) {
        deps.logWarn(`[UPDATER] Failed to report updater E2E event failed: ${toErrorMessage(reportError)}`);
      }
      deps.logWarn(`[UPDATER] Update check failed: ${errorMessage}`);
    }
  }

  return { snapshot: () => snapshot, subscribe, initialize };
}
