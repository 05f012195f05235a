// The client of the Smart Paste completion service: one authenticated POST with a time limit, the
// answer read in any of the shapes the service uses, and every failure turned into a result.
// Log lines carry lengths and statuses only: prompts, clipboard texts, answers and the token stay out.
import { config, getBaseUrl, isDevelopmentBuild } from '../../../config';
import { toErrorMessage } from '../../../lib/error-utils';
import { logger } from '../../../logger';
import type { PromptsAuth } from '../../auth-access';
import type { ServiceResult } from '../../types';

export const COMPLETION_API_PATH = '/api/completion/';
export const GENERIC_SMART_PASTE_ERROR_CODE = 'SMART_PASTE_GENERIC_FAILURE';
export const DEFAULT_TIMEOUT = 5000;
export const AUTHENTICATION_REQUIRED = 'Authentication required. Please sign in to use Quillory AI.';
export const REQUEST_ABORTED = 'Request aborted';

export interface CompletionRequest {
  readonly prompt: string;
  readonly clipboardText?: string;
  readonly imageData?: { readonly base64: string; readonly mimeType: string };
  readonly language?: string;
  readonly signal?: AbortSignal;
  readonly timeout?: number;
}

export interface QuilloryAIRequest {
  prompt: string;
  clipboardText?: string;
  imageData?: { base64: string; mimeType: string };
  language?: string;
}

const LOOPBACK_HOSTS = new Set(['127.0.0.1', '[::1]', 'localhost']);

function isTestBuild(): boolean {
  return typeof window !== 'undefined' && (window as { __E2E_TEST__?: unknown }).__E2E_TEST__ === true;
}

/**
 * Whether the access token may go to this address: https always; plain http only to loopback in
 * a test build, whose stand-in service runs on this machine; a relative address in development.
 */
export function mayCarryToken(
  address: string,
  testBuild: boolean = isTestBuild(),
  development: boolean = isDevelopmentBuild,
): boolean {
  if (development && address.startsWith('/')) return true;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === 'https:') return true;
  return testBuild && url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname);
}

const LOOPBACK_SERVICE = /^http:\/\/127\.0\.0\.1:\d{1,5}$/;

/** The loopback stand-in of the service that the host admitted for this automation session, if any. */
function loopbackTestService(): string | undefined {
  if (typeof window === 'undefined') return undefined;
  const url = (window as { __QUILLORY_TEST_COMPLETION__?: { url?: unknown } }).__QUILLORY_TEST_COMPLETION__?.url;
  return typeof url === 'string' && LOOPBACK_SERVICE.test(url) ? url : undefined;
}

export function completionAddress(
  websiteUrl: string = config.websiteUrl,
  development: boolean = isDevelopmentBuild,
): string {
  const testService = loopbackTestService();
  if (testService !== undefined) return `${testService}${COMPLETION_API_PATH}`;
  return development ? COMPLETION_API_PATH : `${getBaseUrl(websiteUrl)}${COMPLETION_API_PATH}`;
}

export function buildRequestBody(request: CompletionRequest): QuilloryAIRequest {
  const body: QuilloryAIRequest = { prompt: request.prompt };
  if (request.clipboardText) body.clipboardText = request.clipboardText;
  if (request.imageData) body.imageData = { base64: request.imageData.base64, mimeType: request.imageData.mimeType };
  if (request.language) body.language = request.language;
  return body;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The answer text of a parsed body, or undefined when it holds none. */
export function readAnswer(body: unknown): string | undefined {
  if (typeof body === 'string') return body;
  if (!isRecord(body)) return undefined;
  if (typeof body.data === 'string') return body.data;
  if (typeof body.text === 'string') return body.text;
  if (Array.isArray(body.results) && body.results.length > 0) {
    const texts = body.results
      .map((result) => (isRecord(result) && typeof result.text === 'string' ? result.text : ''))
      .filter((text) => text !== '');
    return texts.length > 0 ? texts.join('\n') : undefined;
  }
  return undefined;
}

/** A service error value: anything but absent, null, false, zero or an empty text. */
function carriesError(body: unknown): boolean {
  return isRecord(body) && Boolean(body.error);
}

function generic(): ServiceResult {
  return { success: false, error: GENERIC_SMART_PASTE_ERROR_CODE };
}

function errorText(body: unknown, response: Response): string {
  if (isRecord(body) && typeof body.error === 'string') return body.error;
  return response.statusText;
}

export class QuilloryAIProvider {
  readonly address: string;

  constructor(
    private readonly auth: Pick<PromptsAuth, 'getSession'>,
    address: string = completionAddress(),
  ) {
    this.address = address;
  }

  async complete(request: CompletionRequest): Promise<ServiceResult> {
    const timeout = request.timeout ?? DEFAULT_TIMEOUT;
    const session = await this.auth.getSession();
    const token = session?.access_token;
    if (!session || typeof token !== 'string' || token === '') {
      logger.warn('[QUILLORY_AI] No authenticated session - user must be logged in');
      return { success: false, error: AUTHENTICATION_REQUIRED };
    }
    if (!mayCarryToken(this.address)) {
      logger.error('[QUILLORY_AI] The completion address is not https; the access token is not sent');
      return { success: false, error: AUTHENTICATION_REQUIRED };
    }

    const caller = request.signal;
    const combined = new AbortController();
    const abortFromCaller = (): void => combined.abort(caller?.reason);
    if (caller?.aborted) combined.abort(caller.reason);
    caller?.addEventListener('abort', abortFromCaller, { once: true });
    const timer = setTimeout(() => combined.abort(new Error('timeout')), timeout);
    try {
      const payload = JSON.stringify(buildRequestBody(request));
      logger.debug(`[QUILLORY_AI] Sending completion request (prompt length ${request.prompt.length})`);
      const response = await fetch(this.address, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: payload,
        signal: combined.signal,
      });
      const raw = await response.text();
      if (!response.ok) {
        if (response.status === 401) {
          logger.warn('[QUILLORY_AI] Unauthorized - invalid or missing auth token');
          return { success: false, error: AUTHENTICATION_REQUIRED };
        }
        let detail: string;
        try {
          detail = errorText(JSON.parse(raw), response);
        } catch {
          detail = `HTTP ${response.status}`;
        }
        logger.error(`[QUILLORY_AI] Completion API failed with status ${response.status}: ${detail}`);
        return generic();
      }
      const body: unknown = JSON.parse(raw);
      if (carriesError(body)) {
        logger.warn(`[QUILLORY_AI] API error: ${String((body as Record<string, unknown>).error)}`);
        return generic();
      }
      const answer = readAnswer(body);
      if (answer === undefined || answer.trim() === '') {
        logger.warn('[QUILLORY_AI] Empty response body from API');
        return generic();
      }
      logger.debug(`[QUILLORY_AI] Answer received (${answer.length} characters)`);
      return { success: true, data: answer };
    } catch (error) {
      if (caller?.aborted) {
        logger.debug('[QUILLORY_AI] Request was aborted');
        throw new Error(REQUEST_ABORTED);
      }
      logger.error(
        `[QUILLORY_AI] Request failed: ${error instanceof SyntaxError ? 'the answer is not JSON' : toErrorMessage(error)}`,
      );
      return generic();
    } finally {
      clearTimeout(timer);
      caller?.removeEventListener('abort', abortFromCaller);
    }
  }
}
