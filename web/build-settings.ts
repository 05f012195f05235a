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

// The program's version, taken from the one place it is written: project(... VERSION ...) in CMakeLists.txt.
const cmakeLists = readFileSync(fileURLToPath(new URL('../CMakeLists.txt', import.meta.url)), 'utf8');
const projectVersion = /project\(\s*quillory\s+VERSION\s+([0-9][0-9.]*)/.exec(cmakeLists)?.[1];
if (!projectVersion) throw new Error('CMakeLists.txt names no project version');
export const APP_VERSION: string = projectVersion;

export function pageDefines(): Record<string, string> {
  const defines: Record<string, string> = { 'import.meta.env.APP_VERSION': JSON.stringify(APP_VERSION) };
  for (const name of PAGE_SETTINGS) {
    defines[`import.meta.env.${name}`] = JSON.stringify(buildSetting(name));
  }
  return defines;
}
