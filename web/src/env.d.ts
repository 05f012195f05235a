interface ImportMetaEnv {
  readonly APP_WEBSITE_URL: string;
  readonly APP_SUPABASE_URL: string;
  readonly APP_SUPABASE_ANON_KEY: string;
  readonly APP_GOOGLE_CLIENT_ID: string;
  readonly APP_NATIVE_AUTH: string;
  readonly APP_SENTRY_DSN: string;
  readonly APP_SENTRY_ENVIRONMENT: string;
  readonly APP_VERSION: string;
  readonly APP_SENTRY_TRACES_SAMPLE_RATE: string;
  readonly APP_SENTRY_STARTUP_WATCHDOG_MS: string;
  readonly APP_UPDATER_E2E_REPORT_URL: string;
  readonly QUILLORY_DEV: boolean;
}
interface ImportMeta {
  readonly env: ImportMetaEnv;
}
