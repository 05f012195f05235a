import { describe, expect, it } from 'vitest';
import { buildSettings, getBaseUrl, getMobileLaunchConfigValidation, type BuildSettings } from './config';

describe('website base URL', () => {
  it.each([
    ['https://quillory.example/', 'https://quillory.example'],
    ['https://quillory.example//', 'https://quillory.example/'],
    ['https://quillory.example', 'https://quillory.example'],
  ])('%s gives %s', (url, base) => {
    expect(getBaseUrl(url)).toBe(base);
  });
});

describe('mobile launch check', () => {
  const blank: BuildSettings = Object.fromEntries(
    Object.keys(buildSettings).map((name) => [name, '  ']),
  ) as unknown as BuildSettings;
  const complete: BuildSettings = {
    ...blank,
    APP_WEBSITE_URL: 'https://quillory.example/',
    APP_SUPABASE_URL: 'https://project.backend.example',
    APP_SUPABASE_ANON_KEY: 'key',
    APP_GOOGLE_CLIENT_ID: 'client',
    APP_NATIVE_AUTH: 'true',
  };

  it.each<[string, Partial<BuildSettings>, string[]]>([
    ['every setting present', {}, []],
    [
      'every setting blank',
      blank,
      [
        'Missing APP_WEBSITE_URL',
        'Missing APP_SUPABASE_URL',
        'Missing APP_SUPABASE_ANON_KEY',
        'Missing APP_GOOGLE_CLIENT_ID',
        'APP_NATIVE_AUTH must be true',
      ],
    ],
    ['native auth not exactly true', { APP_NATIVE_AUTH: 'yes' }, ['APP_NATIVE_AUTH must be true']],
    ['a website that is not a URL', { APP_WEBSITE_URL: 'quillory' }, ['APP_WEBSITE_URL must be a valid URL']],
    [
      'a backend over http',
      { APP_SUPABASE_URL: 'http://project.backend.example' },
      ['APP_SUPABASE_URL must start with https://'],
    ],
  ])('%s', (_name, settings, errors) => {
    expect(getMobileLaunchConfigValidation({ ...complete, ...settings })).toEqual({
      valid: errors.length === 0,
      errors,
    });
  });
});
