// Build settings of the page. Exactly these ten values (and the development flag and the version)
// are compiled into the page; each one is read by name so no other build variable can slip in.

export interface BuildSettings {
  readonly APP_WEBSITE_URL: string;
  readonly APP_SUPABASE_URL: string;
  readonly APP_SUPABASE_ANON_KEY: string;
  readonly APP_GOOGLE_CLIENT_ID: string;
  readonly APP_NATIVE_AUTH: string;
  readonly APP_SENTRY_DSN: string;
  readonly APP_SENTRY_ENVIRONMENT: string;
  readonly APP_SENTRY_TRACES_SAMPLE_RATE: string;
  readonly APP_SENTRY_STARTUP_WATCHDOG_MS: string;
  readonly APP_UPDATER_E2E_REPORT_URL: string;
}

export const buildSettings: BuildSettings = Object.freeze({
  APP_WEBSITE_URL: import.meta.env.APP_WEBSITE_URL ?? '',
  APP_SUPABASE_URL: import.meta.env.APP_SUPABASE_URL ?? '',
  APP_SUPABASE_ANON_KEY: import.meta.env.APP_SUPABASE_ANON_KEY ?? '',
  APP_GOOGLE_CLIENT_ID: import.meta.env.APP_GOOGLE_CLIENT_ID ?? '',
  APP_NATIVE_AUTH: import.meta.env.APP_NATIVE_AUTH ?? '',
  APP_SENTRY_DSN: import.meta.env.APP_SENTRY_DSN ?? '',
  APP_SENTRY_ENVIRONMENT: import.meta.env.APP_SENTRY_ENVIRONMENT ?? '',
  APP_SENTRY_TRACES_SAMPLE_RATE: import.meta.env.APP_SENTRY_TRACES_SAMPLE_RATE ?? '',
  APP_SENTRY_STARTUP_WATCHDOG_MS: import.meta.env.APP_SENTRY_STARTUP_WATCHDOG_MS ?? '',
  APP_UPDATER_E2E_REPORT_URL: import.meta.env.APP_UPDATER_E2E_REPORT_URL ?? '',
});

/** True only in development builds (dev- store keys, context menu, no updater, trace lines). */
export const isDevelopmentBuild: boolean = import.meta.env.QUILLORY_DEV === true;

/** The application version, fixed when the page is built. */
export const APP_VERSION: string = import.meta.env.APP_VERSION;

/** The product website; the default of APP_WEBSITE_URL and the host the link allow-list trusts. */
export const PRODUCT_WEBSITE_URL = 'https://quillory.example';
export const PRODUCT_WEBSITE_HOST = new URL(PRODUCT_WEBSITE_URL).hostname;

/** Origins of the website's local development server (development builds only). */
export const LOCAL_WEBSITE_ORIGINS: readonly string[] = ['http://localhost:4321', 'http://127.0.0.1:4321'];

export interface AppConfig {
  readonly websiteUrl: string;
  readonly supabase: { readonly url: string | undefined; readonly anonKey: string | undefined };
}

function setOrUndefined(value: string): string | undefined {
  return value === '' ? undefined : value;
}

declare global {
  interface Window {
    /** Set by the host only in automation sessions of test builds: the backend's loopback stand-in. */
    __QUILLORY_TEST_BACKEND__?: { readonly url: string; readonly anonKey: string };
  }
}

const LOOPBACK_BACKEND = /^http:\/\/127\.0\.0\.1:\d{1,5}$/;

/** The loopback stand-in the host admitted for this session, if any. */
export function loopbackTestBackend(): { readonly url: string; readonly anonKey: string } | undefined {
  const backend = typeof window === 'undefined' ? undefined : window.__QUILLORY_TEST_BACKEND__;
  return backend && LOOPBACK_BACKEND.test(backend.url) ? backend : undefined;
}

const testBackend = loopbackTestBackend();

export const config: AppConfig = Object.freeze({
  websiteUrl: setOrUndefined(buildSettings.APP_WEBSITE_URL) ?? PRODUCT_WEBSITE_URL,
  supabase: Object.freeze({
    url: testBackend?.url ?? setOrUndefined(buildSettings.APP_SUPABASE_URL),
    anonKey: testBackend?.anonKey ?? setOrUndefined(buildSettings.APP_SUPABASE_ANON_KEY),
  }),
});

/** The website base URL without one trailing slash; paths such as /api/completion/ follow it. */
export function getBaseUrl(websiteUrl: string = config.websiteUrl): string {
  return websiteUrl.endsWith('/') ? websiteUrl.slice(0, -1) : websiteUrl;
}

export interface MobileLaunchConfigValidation {
  readonly valid: boolean;
  readonly errors: readonly string[];
}

function isBlank(value: string | undefined): boolean {
  return value === undefined || value.trim() === '';
}

/** Checks the settings a mobile build cannot start without. */
export function getMobileLaunchConfigValidation(settings: BuildSettings = buildSettings): MobileLaunchConfigValidation {
  const errors: string[] = [];
  const required = ['APP_WEBSITE_URL', 'APP_SUPABASE_URL', 'APP_SUPABASE_ANON_KEY', 'APP_GOOGLE_CLIENT_ID'] as const;
  for (const name of required) {
    if (isBlank(settings[name])) errors.push(`Missing ${name}`);
  }
  if (settings.APP_NATIVE_AUTH !== 'true') errors.push('APP_NATIVE_AUTH must be true');
  if (!isBlank(settings.APP_WEBSITE_URL)) {
    try {
      new URL(settings.APP_WEBSITE_URL);
    } catch {
      errors.push('APP_WEBSITE_URL must be a valid URL');
    }
  }
  if (!isBlank(settings.APP_SUPABASE_URL) && !settings.APP_SUPABASE_URL.startsWith('https://')) {
    errors.push('APP_SUPABASE_URL must start with https://');
  }
  return { valid: errors.length === 0, errors };
}
