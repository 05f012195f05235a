// Reads the shared build settings; an environment variable of the same name wins.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const file = fileURLToPath(new URL('../native/manifest/build-settings.json', import.meta.url));
const stored = JSON.parse(readFileSync(file, 'utf8')) as Record<string, string>;

export function buildSetting(name: string): string {
  return process.env[name] ?? stored[name] ?? '';
}

// Only these settings reach the page, each passed by name.
export const PAGE_SETTINGS = [
  'APP_WEBSITE_URL',
  'APP_SUPABASE_URL',
  'APP_SUPABASE_ANON_KEY',
  'APP_GOOGLE_CLIENT_ID',
  'APP_NATIVE_AUTH',
  'APP_SENTRY_DSN',
  'APP_SENTRY_ENVIRONMENT',
  'APP_SENTRY_TRACES_SAMPLE_RATE',
  'APP_SENTRY_STARTUP_WATCHDOG_MS',
  'APP_UPDATER_E2E_REPORT_URL',
] as const;

export function pageDefines(): Record<string, string> {
  const defines: Record<string, string> = {};
  for (const name of PAGE_SETTINGS) {
    defines[`import.meta.env.${name}`] = JSON.stringify(buildSetting(name));
  }
  return defines;
}
