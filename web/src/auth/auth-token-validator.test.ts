import { describe, expect, it } from 'vitest';
import { extractAndValidateTokensFromUrl, getAuthErrorMessageKey, validateTokenPair } from './auth-token-validator';

describe('token pairs', () => {
  it.each([
    ['', '', 'MISSING_BOTH_TOKENS'],
    [undefined, null, 'MISSING_BOTH_TOKENS'],
    ['   ', 'r', 'MISSING_ACCESS_TOKEN'],
    ['a', '\t\n', 'MISSING_REFRESH_TOKEN'],
    [42, 'r', 'MISSING_ACCESS_TOKEN'],
  ])('access %j and refresh %j: %s', (access, refresh, type) => {
    const result = validateTokenPair(access, refresh);
    expect(result.success).toBe(false);
    if (!result.success) expect(result.error.type).toBe(type);
  });

  it('keeps a present pair exactly as received, blanks included', () => {
    expect(validateTokenPair(' a ', 'r ')).toEqual({ success: true, data: { accessToken: ' a ', refreshToken: 'r ' } });
  });

  it.each([
    ['quillory://auth/jwt?token=a&refreshToken=r', { success: true, data: { accessToken: 'a', refreshToken: 'r' } }],
    [
      'quillory://auth/jwt?token=a',
      {
        success: false,
        error: { type: 'MISSING_REFRESH_TOKEN', message: 'Authentication failed: refresh token is missing' },
      },
    ],
    [
      'quillory://auth/jwt#token=a&refreshToken=r',
      {
        success: false,
        error: {
          type: 'MISSING_BOTH_TOKENS',
          message: 'Authentication failed: both access token and refresh token are missing',
        },
      },
    ],
    [
      'not a url',
      { success: false, error: { type: 'MALFORMED_PAYLOAD', message: 'Authentication failed: invalid URL format' } },
    ],
  ])('the query of %s', (url, expected) => {
    expect(extractAndValidateTokensFromUrl(url)).toEqual(expected);
  });

  it.each([
    ['MISSING_BOTH_TOKENS', 'errors.authMissingTokens'],
    ['MISSING_ACCESS_TOKEN', 'errors.authMissingTokens'],
    ['MISSING_REFRESH_TOKEN', 'errors.authMissingTokens'],
    ['MALFORMED_PAYLOAD', 'errors.authInvalidLink'],
    ['SESSION_ERROR', 'errors.authUnexpectedError'],
    ['whatever', 'errors.authUnexpectedError'],
  ])('%s is told to the user as %s', (type, key) => {
    expect(getAuthErrorMessageKey(type)).toBe(key);
  });
});
