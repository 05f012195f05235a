// The page's own check of every external link before it is opened (the opener's scope checks again).
import {
  buildSettings,
  isDevelopmentBuild,
  LOCAL_WEBSITE_ORIGINS,
  loopbackTestBackend,
  PRODUCT_WEBSITE_HOST,
} from '../../config';

export interface ExternalUrlPolicy {
  /** The configured website base URL (APP_WEBSITE_URL). */
  readonly websiteUrl: string;
  /** The configured backend project URL (APP_SUPABASE_URL); blank means no backend. */
  readonly supabaseUrl: string;
  readonly development: boolean;
  /** The loopback stand-in of the backend that a test session of the host admitted, if any. */
  readonly loopbackBackendUrl?: string;
}

const BACKEND_AUTHORIZE_PATH = '/auth/v1/authorize';

export function defaultExternalUrlPolicy(): ExternalUrlPolicy {
  return {
    websiteUrl: buildSettings.APP_WEBSITE_URL,
    supabaseUrl: buildSettings.APP_SUPABASE_URL,
    development: isDevelopmentBuild,
    loopbackBackendUrl: loopbackTestBackend()?.url,
  };
}

function backendHost(supabaseUrl: string): string | undefined {
  if (supabaseUrl.trim() === '') return undefined;
  const parsed = new URL(supabaseUrl.trim());
  if (parsed.protocol !== 'https:') {
    throw new Error(`Configured Supabase URL must use https: ${parsed.protocol}`);
  }
  return parsed.hostname.toLowerCase();
}

/** Answers the parsed URL when it may be opened; throws the reason otherwise. */
export function assertExternalUrlAllowed(url: string, policy: ExternalUrlPolicy = defaultExternalUrlPolicy()): URL {
  const parsed = new URL(url);
  if (parsed.username !== '' || parsed.password !== '') {
    throw new Error('Blocked external URL with credentials');
  }
  if (policy.development && policy.websiteUrl !== '') {
    const websiteOrigin = new URL(policy.websiteUrl).origin;
    if (LOCAL_WEBSITE_ORIGINS.includes(websiteOrigin) && parsed.origin === websiteOrigin) return parsed;
  }
  if (
    policy.loopbackBackendUrl !== undefined &&
    parsed.origin === policy.loopbackBackendUrl &&
    parsed.pathname === BACKEND_AUTHORIZE_PATH
  ) {
    return parsed;
  }
  if (parsed.protocol !== 'https:') {
    throw new Error(`Blocked external URL with disallowed protocol: ${parsed.protocol}`);
  }
  if (parsed.port !== '') {
    throw new Error(`Blocked external URL with non-default port: ${parsed.port}`);
  }
  const host = parsed.hostname.toLowerCase();
  const backend = backendHost(policy.supabaseUrl);
  if (host === PRODUCT_WEBSITE_HOST || host === `www.${PRODUCT_WEBSITE_HOST}`) return parsed;
  if (backend !== undefined && host === backend && parsed.pathname === BACKEND_AUTHORIZE_PATH) return parsed;
  throw new Error(`Blocked external URL with disallowed host: ${host}`);
}
