import { describe, expect, it } from 'vitest';
import { scrubReportEvent, scrubReportText } from './sentry';

describe('report scrubbing', () => {
  it.each([
    ['Not allowed to open url https://evil.example/path?token=abc#x', 'Not allowed to open url https://evil.example'],
    ['Blocked https://user:pw@site.example:8443/a', 'Blocked https://site.example:8443'],
    ['cannot read /home/ann/.local/share/q/app-store.json: denied', 'cannot read app-store.json: denied'],
    ['saved "~/Pictures/shot.png"', 'saved "shot.png"'],
    ['quillory://auth/callback?code=secret', 'quillory://auth'],
    ['nothing to hide here', 'nothing to hide here'],
  ])('%s', (text, sent) => {
    expect(scrubReportText(text)).toBe(sent);
  });

  it('scrubs the message, exception values, breadcrumbs and the page address of an event', () => {
    const event = scrubReportEvent({
      type: undefined,
      message: 'open https://a.example/x?y=1',
      exception: { values: [{ type: 'Error', value: 'failed at /home/ann/file.txt' }] },
      breadcrumbs: [{ message: 'went to https://b.example/secret', data: { url: 'https://c.example/p?q=1' } }],
      request: { url: 'quillory-app://localhost/index.html?x=1' },
    });
    expect(event.message).toBe('open https://a.example');
    expect(event.exception?.values?.[0]?.value).toBe('failed at file.txt');
    expect(event.breadcrumbs?.[0]?.message).toBe('went to https://b.example');
    expect(event.breadcrumbs?.[0]?.data).toEqual({ url: 'https://c.example' });
    expect(event.request?.url).toBe('quillory-app://localhost');
  });
});
