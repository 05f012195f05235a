// Tracing spans of the page and the start-up watchdog. Both cost nothing while error reporting is off.
import * as Sentry from '@sentry/browser';
import { buildSettings } from '../config';
import { logger } from '../logger';
import { isAppShellAvailable } from './backend-bridge';
import { isMobile } from './platform';
import { initSentry, isSentryConfigured } from './sentry';

export interface RendererSpanContext {
  readonly operation: string;
  readonly phase?: string;
  readonly status?: string;
}

export type SpanPlatformTag = 'web' | 'mobile' | 'desktop';

export function getPlatformTag(): SpanPlatformTag {
  if (!isAppShellAvailable()) return 'web';
  return isMobile() ? 'mobile' : 'desktop';
}

/** Runs an asynchronous step inside a span; the step's own answer or failure passes through. */
export async function runRendererSpan<T>(
  name: string,
  context: RendererSpanContext,
  callback: () => Promise<T> | T,
): Promise<T> {
  if (!isSentryConfigured()) return callback();
  initSentry();
  return Sentry.startSpan(
    {
      name,
      op: context.operation,
      attributes: {
        operation: context.operation,
        phase: context.phase ?? 'unknown',
        status: context.status ?? 'started',
        platform: getPlatformTag(),
      },
    },
    async (span) => {
      try {
        const result = await callback();
        span.setAttribute('status', 'ok');
        return result;
      } catch (error) {
        span.setAttribute('status', 'error');
        throw error;
      }
    },
  );
}

const DEFAULT_STARTUP_WATCHDOG_MS = 12000;

export function parseStartupWatchdogThreshold(text: string): number {
  if (text.trim() === '') return DEFAULT_STARTUP_WATCHDOG_MS;
  const value = Number(text);
  return Number.isFinite(value) && value >= 0 ? value : DEFAULT_STARTUP_WATCHDOG_MS;
}

export const STARTUP_WATCHDOG_THRESHOLD_MS = parseStartupWatchdogThreshold(
  buildSettings.APP_SENTRY_STARTUP_WATCHDOG_MS,
);

let watchdogTimer: ReturnType<typeof setTimeout> | undefined;

function overlayStillVisible(): boolean {
  const overlay = document.getElementById('loading-overlay');
  return overlay !== null && !overlay.classList.contains('hidden');
}

/** Reports a start-up whose loading overlay is still showing after the threshold. */
export function startStartupWatchdog(): void {
  if (!isSentryConfigured()) return;
  stopStartupWatchdog();
  const thresholdMs = STARTUP_WATCHDOG_THRESHOLD_MS;
  watchdogTimer = setTimeout(() => {
    watchdogTimer = undefined;
    if (!overlayStillVisible()) return;
    logger.warn(`[APP_INIT] Loading overlay still visible after ${thresholdMs}ms`);
    initSentry();
    Sentry.captureMessage('Renderer startup loading overlay still visible', {
      level: 'warning',
      tags: { operation: 'startup_watchdog', phase: 'loading_overlay', status: 'timeout', platform: getPlatformTag() },
      contexts: { startup: { thresholdMs } },
    });
  }, thresholdMs);
}

export function stopStartupWatchdog(): void {
  if (watchdogTimer === undefined) return;
  clearTimeout(watchdogTimer);
  watchdogTimer = undefined;
}
