// Rules for an access and refresh token pair handed to the page in a link.
import { err, ok, type Result } from '../lib/result';

export type AuthTokenErrorType =
  | 'MISSING_BOTH_TOKENS'
  | 'MISSING_ACCESS_TOKEN'
  | 'MISSING_REFRESH_TOKEN'
  | 'MALFORMED_PAYLOAD'
  | 'CONFIG_ERROR'
  | 'SESSION_ERROR';

export interface AuthTokenError {
  readonly type: AuthTokenErrorType;
  readonly message: string;
}

export interface ValidTokenPair {
  readonly accessToken: string;
  readonly refreshToken: string;
}

const MESSAGES = {
  MISSING_BOTH_TOKENS: 'Authentication failed: both access token and refresh token are missing',
  MISSING_ACCESS_TOKEN: 'Authentication failed: access token is missing',
  MISSING_REFRESH_TOKEN: 'Authentication failed: refresh token is missing',
  MALFORMED_PAYLOAD: 'Authentication failed: invalid URL format',
} as const;

function tokenError(type: keyof typeof MESSAGES): AuthTokenError {
  return { type, message: MESSAGES[type] };
}

function isPresent(token: unknown): token is string {
  return typeof token === 'string' && token.trim() !== '';
}

export function validateTokenPair(accessToken: unknown, refreshToken: unknown): Result<ValidTokenPair, AuthTokenError> {
  const hasAccess = isPresent(accessToken);
  const hasRefresh = isPresent(refreshToken);
  if (!hasAccess && !hasRefresh) return err(tokenError('MISSING_BOTH_TOKENS'));
  if (!hasAccess) return err(tokenError('MISSING_ACCESS_TOKEN'));
  if (!hasRefresh) return err(tokenError('MISSING_REFRESH_TOKEN'));
  return ok({ accessToken, refreshToken });
}

/** The pair in the query keys `token` and `refreshToken` of a link. */
export function extractAndValidateTokensFromUrl(url: string): Result<ValidTokenPair, AuthTokenError> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return err(tokenError('MALFORMED_PAYLOAD'));
  }
  return validateTokenPair(parsed.searchParams.get('token'), parsed.searchParams.get('refreshToken'));
}

export function getAuthErrorMessageKey(type: string): string {
  switch (type) {
    case 'MISSING_BOTH_TOKENS':
    case 'MISSING_ACCESS_TOKEN':
    case 'MISSING_REFRESH_TOKEN':
      return 'errors.authMissingTokens';
    case 'MALFORMED_PAYLOAD':
      return 'errors.authInvalidLink';
    default:
      return 'errors.authUnexpectedError';
  }
}
