// @vitest-environment node
// The real client against the completion stand-in over loopback HTTP.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import {
  startCompletionStandIn,
  type CompletionStandIn,
  type ScriptedAnswer,
} from '../../../../../backend/completion/completion-stand-in';
import {
  AUTHENTICATION_REQUIRED,
  completionAddress,
  GENERIC_SMART_PASTE_ERROR_CODE,
  mayCarryToken,
  QuilloryAIProvider,
  REQUEST_ABORTED,
} from './quillory-provider';

const TOKEN = 'token-of-signed-in-user';
let standIn: CompletionStandIn;
let provider: QuilloryAIProvider;
/** The signed-in session's token; null when nobody is signed in. */
let session: string | null = null;

beforeAll(async () => {
  standIn = await startCompletionStandIn({ tokens: [TOKEN] });
  provider = new QuilloryAIProvider(
    { getSession: async () => (session === null ? null : { access_token: session }) },
    `${standIn.url}/api/completion/`,
  );
});
afterAll(() => standIn.stop());

function signIn(token: string | null): void {
  session = token;
}

// Loopback http is allowed only in test builds; these tests are one.
vi.stubGlobal('window', { __E2E_TEST__: true });

afterEach(() => {
  session = null;
  standIn.requests.length = 0;
  standIn.script();
});

describe('answers of the completion service', () => {
  const cases: [string, ScriptedAnswer, { success: boolean; data?: string; error?: string }][] = [
    ['a JSON text', { kind: 'json', body: 'plain answer' }, { success: true, data: 'plain answer' }],
    ['data', { kind: 'json', body: { data: '  kept as sent  ' } }, { success: true, data: '  kept as sent  ' }],
    [
      'an empty data before a text',
      { kind: 'json', body: { data: '', text: 'ignored' } },
      { success: false, error: GENERIC_SMART_PASTE_ERROR_CODE },
    ],
    ['text', { kind: 'json', body: { text: 'from text' } }, { success: true, data: 'from text' }],
    [
      'results',
      { kind: 'json', body: { results: [{ text: 'a' }, {}, { text: '' }, { text: 'b' }] } },
      { success: true, data: 'a\nb' },
    ],
    [
      'results without texts',
      { kind: 'json', body: { results: [{}, { text: '' }] } },
      { success: false, error: GENERIC_SMART_PASTE_ERROR_CODE },
    ],
    [
      'error beside data',
      { kind: 'json', body: { error: 'quota', data: 'x' } },
      { success: false, error: GENERIC_SMART_PASTE_ERROR_CODE },
    ],
    [
      'a blank answer',
      { kind: 'json', body: { data: '   ' } },
      { success: false, error: GENERIC_SMART_PASTE_ERROR_CODE },
    ],
    ['an empty body', { kind: 'raw', body: '' }, { success: false, error: GENERIC_SMART_PASTE_ERROR_CODE }],
    [
      'a body that is not JSON',
      { kind: 'raw', body: '<html>oops</html>', contentType: 'text/html' },
      { success: false, error: GENERIC_SMART_PASTE_ERROR_CODE },
    ],
    [
      'status 401',
      { kind: 'json', status: 401, body: { error: 'expired' } },
      { success: false, error: AUTHENTICATION_REQUIRED },
    ],
    [
      'status 500',
      { kind: 'json', status: 500, body: { error: 'down' } },
      { success: false, error: GENERIC_SMART_PASTE_ERROR_CODE },
    ],
    [
      'status 502 without JSON',
      { kind: 'raw', status: 502, body: 'Bad gateway' },
      { success: false, error: GENERIC_SMART_PASTE_ERROR_CODE },
    ],
  ];

  it.each(cases)('%s', async (_name, answer, expected) => {
    signIn(TOKEN);
    standIn.script(answer);
    expect(await provider.complete({ prompt: 'Fix it', clipboardText: 'teh text', language: 'en' })).toEqual(expected);
  });

  it('takes a 1 MB answer whole', async () => {
    signIn(TOKEN);
    const big = 'x'.repeat(1024 * 1024);
    standIn.script({ kind: 'json', body: { data: big } });
    const result = await provider.complete({ prompt: 'Expand', clipboardText: 'x' });
    expect(result.data?.length).toBe(big.length);
  });
});

describe('the request', () => {
  it('sends one JSON body with the bearer token, only the non-empty fields', async () => {
    signIn(TOKEN);
    await provider.complete({ prompt: 'Summarize', clipboardText: '  as copied \n', language: 'pt' });
    await provider.complete({
      prompt: 'Read it',
      imageData: { base64: 'QUJD', mimeType: 'image/jpeg' },
      clipboardText: '',
    });
    expect(standIn.requests.map((request) => request.body)).toEqual([
      { prompt: 'Summarize', clipboardText: '  as copied \n', language: 'pt' },
      { prompt: 'Read it', imageData: { base64: 'QUJD', mimeType: 'image/jpeg' } },
    ]);
    expect(standIn.requests.every((request) => request.headers.authorization === `Bearer ${TOKEN}`)).toBe(true);
    expect(standIn.requests[0]!.headers['content-type']).toBe('application/json');
  });

  it('sends nothing without a session or token, and answers the sign-in text', async () => {
    for (const token of [null, '']) {
      signIn(token);
      expect(await provider.complete({ prompt: 'Fix it', clipboardText: 'a' })).toEqual({
        success: false,
        error: AUTHENTICATION_REQUIRED,
      });
    }
    expect(standIn.requests).toHaveLength(0);
  });

  it('ends a request past its time limit with the generic failure, and a cancelled one with "Request aborted"', async () => {
    signIn(TOKEN);
    standIn.script({ kind: 'hang' });
    expect(await provider.complete({ prompt: 'Slow', clipboardText: 'a', timeout: 200 })).toEqual({
      success: false,
      error: GENERIC_SMART_PASTE_ERROR_CODE,
    });
    const controller = new AbortController();
    const pending = provider.complete({
      prompt: 'Slow',
      clipboardText: 'a',
      timeout: 10_000,
      signal: controller.signal,
    });
    setTimeout(() => controller.abort(), 50);
    await expect(pending).rejects.toThrow(REQUEST_ABORTED);
  });

  it('keeps the access token off plain http outside test builds', async () => {
    signIn(TOKEN);
    vi.stubGlobal('window', {});
    try {
      expect(await provider.complete({ prompt: 'Fix it', clipboardText: 'a' })).toEqual({
        success: false,
        error: AUTHENTICATION_REQUIRED,
      });
    } finally {
      vi.stubGlobal('window', { __E2E_TEST__: true });
    }
    expect(standIn.requests).toHaveLength(0);
  });
});

describe('the completion address', () => {
  it.each([
    ['https://quillory.example', false, 'https://quillory.example/api/completion/'],
    ['https://quillory.example/', false, 'https://quillory.example/api/completion/'],
    ['https://quillory.example/', true, '/api/completion/'],
  ])('%s (development %s) → %s', (base, development, expected) => {
    expect(completionAddress(base, development)).toBe(expected);
  });

  it.each([
    ['https://quillory.example/api/completion/', false, false, true],
    ['http://quillory.example/api/completion/', true, false, false],
    ['http://127.0.0.1:4000/api/completion/', false, false, false],
    ['http://127.0.0.1:4000/api/completion/', true, false, true],
    ['http://[::1]:4000/api/completion/', true, false, true],
    ['/api/completion/', false, true, true],
    ['/api/completion/', false, false, false],
  ])('token to %s (test build %s, development %s): %s', (address, testBuild, development, expected) => {
    expect(mayCarryToken(address, testBuild, development)).toBe(expected);
  });
});
