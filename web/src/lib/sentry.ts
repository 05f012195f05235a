// Error reports of the page: client settings, privacy filters, report operations and log breadcrumbs.
// Everything here is a no-op while no DSN is configured, and checks that before doing any work.
import * as Sentry from '@sentry/browser';
import { APP_VERSION, buildSettings } from '../config';

export type ReportPlatformTag = 'android' | 'ios' | 'macos' | 'windows' | 'linux' | 'unknown';
export type BreadcrumbLevel = 'debug' | 'info' | 'warning' | 'error';

/** Texts that must never reach a report as breadcrumbs: links, credentials, images, user content. */
export const SENSITIVE_BREADCRUMB_PATTERNS: readonly RegExp[] = [
  /quillory:\/\/[^\s]+/i,
  /\b(access_token|refresh_token|token_hash|authorization)\b/i,
  /\bbearer\s+[a-z0-9\-._~+/]+=*/i,
  /data:image\/[a-z0-9.+-]+;base64,[a-z0-9+/=]+/i,
  /\bprompt\b/i,
  /\bclipboard\b/i,
];

export const MAX_SYNC_CONTEXT_VALUE_LENGTH = 240;
const DEFAULT_TRACES_SAMPLE_RATE = 0.05;
const TEST_FLUSH_TIMEOUT_MS = 2000;

export function isSensitiveText(text: string): boolean {
  return SENSITIVE_BREADCRUMB_PATTERNS.some((pattern) => pattern.test(text));
}

function configuredDsn(): string {
  return buildSettings.APP_SENTRY_DSN.trim();
}

export function isSentryConfigured(): boolean {
  return configuredDsn() !== '';
}

export function parseTraceSampleRate(text: string | undefined): number {
  if (text === undefined || text.trim() === '') return DEFAULT_TRACES_SAMPLE_RATE;
  const rate = Number(text);
  if (!Number.isFinite(rate)) return DEFAULT_TRACES_SAMPLE_RATE;
  return Math.min(1, Math.max(0, rate));
}

/** The platform tag of reports, from the user agent. Android agents also say "linux", so order matters. */
export function getPlatformTag(userAgent: string = navigator.userAgent): ReportPlatformTag {
  const agent = userAgent.toLowerCase();
  if (agent.includes('android')) return 'android';
  if (agent.includes('iphone') || agent.includes('ipad')) return 'ios';
  if (agent.includes('mac os x')) return 'macos';
  if (agent.includes('windows')) return 'windows';
  if (agent.includes('linux')) return 'linux';
  return 'unknown';
}

function breadcrumbText(value: unknown): string | undefined {
  if (value === undefined) return undefined;
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value);
  } catch {
    return undefined;
  }
}

// Our log breadcrumbs are filtered when they are made; this catches the ones the client records by
// itself (console lines, among them native log records mirrored into the console).
function dropSensitiveBreadcrumb(breadcrumb: Sentry.Breadcrumb): Sentry.Breadcrumb | null {
  if (breadcrumb.message !== undefined && isSensitiveText(breadcrumb.message)) return null;
  const data = breadcrumbText(breadcrumb.data);
  if (data !== undefined && isSensitiveText(data)) return null;
  return breadcrumb;
}

const URL_PATTERN = /\b([a-z][a-z0-9+.-]*):\/\/([^\s/?#'"<>]*)[^\s'"<>]*/gi;
const LOCAL_PATH_PATTERN = /(^|[\s"'(=[,])(~?\/[^\s"'()[\],]*\/)([^\s"'()[\],/]*)/g;

/**
 * A report's text without what identifies the user or their data: addresses keep only their
 * scheme and host (paths, queries and fragments can carry tokens), local paths only their file name.
 */
export function scrubReportText(text: string): string {
  return text
    .replace(URL_PATTERN, (_, scheme: string, host: string) => `${scheme}://${host.replace(/^[^@]*@/, '')}`)
    .replace(LOCAL_PATH_PATTERN, (_, before: string, _folder: string, name: string) => `${before}${name}`);
}

/** Applied to every report before it is sent. */
export function scrubReportEvent<T extends Sentry.ErrorEvent>(event: T): T {
  if (event.message) event.message = scrubReportText(event.message);
  for (const value of event.exception?.values ?? []) {
    if (value.value) value.value = scrubReportText(value.value);
  }
  for (const crumb of event.breadcrumbs ?? []) {
    if (crumb.message) crumb.message = scrubReportText(crumb.message);
    if (crumb.data) crumb.data = JSON.parse(scrubReportText(JSON.stringify(crumb.data))) as typeof crumb.data;
  }
  if (event.request?.url) event.request.url = scrubReportText(event.request.url);
  return event;
}

let initialized = false;
let pageHandlersInstalled = false;

function installPageHandlers(): void {
  if (pageHandlersInstalled) return;
  pageHandlersInstalled = true;
  window.addEventListener('unhandledrejection', (event) => {
    reportFromPage(event.reason, 'window.unhandledrejection');
  });
  window.addEventListener('error', (event) => {
    if (event.error === undefined || event.error === null) return;
    reportFromPage(event.error, 'window.error');
  });
}

function reportFromPage(error: unknown, source: string): void {
  if (!isSentryConfigured()) return;
  Sentry.captureException(error, { tags: { runtime: 'renderer', platform: getPlatformTag(), source } });
}

export function initSentry(): void {
  if (initialized || !isSentryConfigured()) return;
  Sentry.init({
    dsn: configuredDsn(),
    environment: buildSettings.APP_SENTRY_ENVIRONMENT,
    release: `quillory-client@${APP_VERSION}`,
    // No personal data: this client's form of "send default PII: off".
    dataCollection: {
      userInfo: false,
      cookies: false,
      httpHeaders: false,
      httpBodies: [],
      urlQueryParams: false,
      stackFrameVariables: false,
    },
    tracesSampleRate: parseTraceSampleRate(buildSettings.APP_SENTRY_TRACES_SAMPLE_RATE),
    initialScope: { tags: { app_version: APP_VERSION, platform: getPlatformTag(), runtime: 'renderer' } },
    beforeBreadcrumb: dropSensitiveBreadcrumb,
    beforeSend: scrubReportEvent,
  });
  installPageHandlers();
  initialized = true;
}

export function captureUnhandledError(error: unknown): void {
  if (!isSentryConfigured()) return;
  initSentry();
  Sentry.captureException(error);
}

/** The breadcrumb a log line leaves, or null when the line must not leave one. */
export function buildLogBreadcrumb(
  level: BreadcrumbLevel,
  message: string,
  context?: unknown,
): Sentry.Breadcrumb | null {
  if (isSensitiveText(message)) return null;
  const breadcrumb: Sentry.Breadcrumb = { category: 'logger', level, message };
  if (context === undefined) return breadcrumb;
  if (context instanceof Error) {
    const text = `${context.name}: ${context.message}`;
    if (!isSensitiveText(text)) breadcrumb.data = { error: text };
    return breadcrumb;
  }
  const text = breadcrumbText(context);
  if (text !== undefined && text !== '' && !isSensitiveText(text)) breadcrumb.data = { context: text };
  return breadcrumb;
}

export function addLogBreadcrumb(level: BreadcrumbLevel, message: string, context?: unknown): void {
  if (!isSentryConfigured()) return;
  const breadcrumb = buildLogBreadcrumb(level, message, context);
  if (!breadcrumb) return;
  initSentry();
  Sentry.addBreadcrumb(breadcrumb);
}

export type SyncFailurePhase = 'startup-failed' | 'runtime-disconnected';

export interface SyncFailureCaptureInput {
  readonly source: 'sync-manager';
  readonly operation: 'realtime-subscription';
  readonly phase: SyncFailurePhase;
  readonly realtimeStatus: string;
  readonly lifecycleState: string;
  readonly retryAttempt?: number;
  readonly callbackError?: unknown;
}

export type SyncContextValue = string | number | boolean;

export function sanitizeSyncContextValue(value: unknown): SyncContextValue | undefined {
  if (typeof value === 'number' || typeof value === 'boolean') return value;
  if (typeof value !== 'string') return undefined;
  const text = value.trim();
  if (text === '') return undefined;
  if (isSensitiveText(text)) return '[Filtered]';
  if (text.length <= MAX_SYNC_CONTEXT_VALUE_LENGTH) return text;
  return `${text.slice(0, MAX_SYNC_CONTEXT_VALUE_LENGTH)}...`;
}

const CALLBACK_ERROR_MEMBERS = ['name', 'message', 'code', 'status', 'details', 'hint'] as const;

function sanitizeCallbackError(error: unknown): Record<string, SyncContextValue> | undefined {
  if (error === null || error === undefined) return undefined;
  if (typeof error === 'string') {
    const message = sanitizeSyncContextValue(error);
    return message === undefined ? undefined : { message };
  }
  if (error instanceof Error) {
    return { name: error.name, message: sanitizeSyncContextValue(error.message) ?? '[Filtered]' };
  }
  if (typeof error !== 'object') {
    const message = sanitizeSyncContextValue(String(error));
    return message === undefined ? undefined : { message };
  }
  const record = error as Record<string, unknown>;
  const sanitized: Record<string, SyncContextValue> = {};
  for (const member of CALLBACK_ERROR_MEMBERS) {
    const value = sanitizeSyncContextValue(record[member]);
    if (value !== undefined) sanitized[member] = value;
  }
  return Object.keys(sanitized).length === 0 ? undefined : sanitized;
}

export interface SyncFailureCaptureMetadata {
  readonly fingerprint: string[];
  readonly tags: Record<string, string>;
  readonly contexts: { supabase_realtime: { callback_error?: Record<string, SyncContextValue> } };
}

export function buildSyncFailureCaptureMetadata(input: SyncFailureCaptureInput): SyncFailureCaptureMetadata {
  const callbackError = sanitizeCallbackError(input.callbackError);
  return {
    fingerprint: ['quillory-sync-realtime-subscription'],
    tags: {
      source: input.source,
      operation: input.operation,
      phase: input.phase,
      realtime_status: input.realtimeStatus,
      lifecycle_state: input.lifecycleState,
      retry_attempt: input.retryAttempt === undefined ? 'none' : String(input.retryAttempt),
    },
    contexts: { supabase_realtime: callbackError === undefined ? {} : { callback_error: callbackError } },
  };
}

export function captureHandledSyncFailure(error: unknown, input: SyncFailureCaptureInput): void {
  if (!isSentryConfigured()) return;
  initSentry();
  const metadata = buildSyncFailureCaptureMetadata(input);
  Sentry.captureException(error, {
    fingerprint: metadata.fingerprint,
    tags: metadata.tags,
    contexts: metadata.contexts,
  });
}

/** The settings page's test report; answers the event id once the client has sent it. */
export async function captureSettingsTestError(): Promise<string> {
  if (!isSentryConfigured()) {
    throw new Error('Sentry is not configured. Set APP_SENTRY_DSN to send test errors.');
  }
  initSentry();
  const eventId = Sentry.captureException(new Error('Quillory settings Sentry test error'), {
    fingerprint: ['quillory-settings-sentry-test-error'],
    tags: { source: 'settings', trigger: 'manual-test' },
  });
  const flushed = await Sentry.flush(TEST_FLUSH_TIMEOUT_MS);
  if (!flushed) throw new Error('Timed out flushing Sentry test error.');
  return eventId;
}
