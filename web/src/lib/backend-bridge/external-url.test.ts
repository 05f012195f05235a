import { describe, expect, it } from 'vitest';
import { assertExternalUrlAllowed, type ExternalUrlPolicy } from './external-url';

const release: ExternalUrlPolicy = {
  websiteUrl: 'https://quillory.example/',
  supabaseUrl: 'https://project.backend.example',
  development: false,
};

describe('external URL allow-list', () => {
  it.each<[string, string, Partial<ExternalUrlPolicy>, string | null]>([
    ['the website', 'https://quillory.example/pricing', {}, null],
    ['the website under www', 'https://www.quillory.example/download?os=linux', {}, null],
    [
      'the website over http',
      'http://www.quillory.example/',
      {},
      'Blocked external URL with disallowed protocol: http:',
    ],
    ['a non-default port', 'https://quillory.example:8443/', {}, 'Blocked external URL with non-default port: 8443'],
    ['the default port written out', 'https://quillory.example:443/a', {}, null],
    ['a user name', 'https://someone@quillory.example/', {}, 'Blocked external URL with credentials'],
    ['a password', 'https://:secret@quillory.example/', {}, 'Blocked external URL with credentials'],
    ['the backend authorize endpoint', 'https://project.backend.example/auth/v1/authorize?provider=google', {}, null],
    [
      'another backend path',
      'https://project.backend.example/rest/v1/synced_items',
      {},
      'Blocked external URL with disallowed host: project.backend.example',
    ],
    ['a host in capitals', 'https://EVIL.Example/', {}, 'Blocked external URL with disallowed host: evil.example'],
    [
      'a look-alike host',
      'https://quillory.example.evil.example/',
      {},
      'Blocked external URL with disallowed host: quillory.example.evil.example',
    ],
    ['another scheme', 'file:///etc/passwd', {}, 'Blocked external URL with disallowed protocol: file:'],
    [
      'no backend configured',
      'https://project.backend.example/auth/v1/authorize',
      { supabaseUrl: '' },
      'Blocked external URL with disallowed host: project.backend.example',
    ],
    [
      'a backend URL over http, even for the website',
      'https://quillory.example/',
      { supabaseUrl: 'http://project.backend.example' },
      'Configured Supabase URL must use https: http:',
    ],
    [
      'the local website in a development build',
      'http://localhost:4321/docs',
      { development: true, websiteUrl: 'http://localhost:4321/' },
      null,
    ],
    [
      'the local website in a release build',
      'http://localhost:4321/docs',
      { websiteUrl: 'http://localhost:4321/' },
      'Blocked external URL with disallowed protocol: http:',
    ],
    [
      'another local port in a development build',
      'http://localhost:5000/',
      { development: true, websiteUrl: 'http://localhost:4321/' },
      'Blocked external URL with disallowed protocol: http:',
    ],
    ['a text that is not a URL', 'not a url', {}, 'Invalid URL'],
    [
      'the admitted loopback stand-in authorize endpoint',
      'http://127.0.0.1:54321/auth/v1/authorize?provider=google',
      { loopbackBackendUrl: 'http://127.0.0.1:54321' },
      null,
    ],
    [
      'another path of the loopback stand-in',
      'http://127.0.0.1:54321/rest/v1/devices',
      { loopbackBackendUrl: 'http://127.0.0.1:54321' },
      'Blocked external URL with disallowed protocol: http:',
    ],
    [
      'a loopback address nobody admitted',
      'http://127.0.0.1:54321/auth/v1/authorize',
      {},
      'Blocked external URL with disallowed protocol: http:',
    ],
  ])('%s: %s', (_name, url, policy, error) => {
    const check = (): URL => assertExternalUrlAllowed(url, { ...release, ...policy });
    if (error === null) expect(check).not.toThrow();
    else expect(check).toThrow(error);
  });
});
