// The backend bridge: the one way the page reaches the native side. Every operation that needs
// the app first asks isAppShellAvailable() and answers a fixed fallback in a plain browser, so the
// page also runs on the development server.
import { t } from '../../i18n/i18n';
import { flushLog, logger } from '../../logger';
import { dataUrlToBytes } from '../base64';
import { toErrorMessage } from '../error-utils';
import { captureAnswer, type CaptureAnswer } from '../host-commands';
import { currentHost } from '../host-runtime';
import { assertExternalUrlAllowed } from './external-url';
import { HostErrorCodes, hostErrorCode, invoke, isAppShellAvailable, listen, type UnlistenFn } from './runtime';
import type { Update } from './updater';

export * from './runtime';
export * from './store-file';
export * from './session-storage';
export * from './persisted-storage';
export * from './windows';
export * from './quit';
export { assertExternalUrlAllowed, defaultExternalUrlPolicy, type ExternalUrlPolicy } from './external-url';
export type { Update } from './updater';

// ---- Native commands ------------------------------------------------------------------------

export async function invokeShowApp(): Promise<void> {
  if (!isAppShellAvailable()) return;
  await invoke('show_app');
}

export async function invokeHideAndPaste(): Promise<void> {
  if (!isAppShellAvailable()) return;
  await invoke('hide_and_paste');
}

export async function invokeExitApp(): Promise<void> {
  if (!isAppShellAvailable()) return;
  await flushLog();
  await invoke('exit_app');
}

export async function setPollingInterval(intervalMs: number): Promise<void> {
  if (!isAppShellAvailable()) return;
  await invoke('set_polling_interval', { intervalMs });
}

export async function invokeSetStayOnTop(enabled: boolean): Promise<void> {
  if (!isAppShellAvailable()) return;
  await invoke('set_stay_on_top', { enabled });
}

export async function invokeSetDockIconVisibility(hidden: boolean): Promise<void> {
  if (!isAppShellAvailable()) return;
  await invoke('set_dock_icon_visibility', { hidden });
}

export async function invokeUpdateTrayLanguage(language: string): Promise<void> {
  if (!isAppShellAvailable()) return;
  await invoke('update_tray_language', { language });
}

export async function invokeCheckAccessibilityPermissions(): Promise<boolean> {
  if (!isAppShellAvailable()) return false;
  try {
    await invoke('check_accessibility_permissions');
    return true;
  } catch (error) {
    logger.warn(`[BRIDGE] Accessibility permissions check failed: ${toErrorMessage(error)}`);
    return false;
  }
}

export async function invokeRequestAccessibilityPermissions(): Promise<boolean> {
  if (!isAppShellAvailable()) return false;
  try {
    await invoke('request_accessibility_permissions');
    return true;
  } catch (error) {
    logger.warn(`[BRIDGE] Accessibility permissions request failed: ${toErrorMessage(error)}`);
    return false;
  }
}

function twoDigits(value: number): string {
  return String(value).padStart(2, '0');
}

/** "clipboard-2025-03-07-090502.png" for 09:05:02 local time on 7 March 2025. */
export function defaultImageFileName(now: Date = new Date()): string {
  const date = `${now.getFullYear()}-${twoDigits(now.getMonth() + 1)}-${twoDigits(now.getDate())}`;
  const time = `${twoDigits(now.getHours())}${twoDigits(now.getMinutes())}${twoDigits(now.getSeconds())}`;
  return `clipboard-${date}-${time}.png`;
}

/** Offers a save dialog for an image data URL; true when the file was written, false when cancelled. */
export async function saveImageAsFile(imageData: string): Promise<boolean> {
  if (!isAppShellAvailable()) return false;
  // The PNG travels as the request's bytes, not as a JSON array of numbers twenty times its size.
  const pngBytes = dataUrlToBytes(imageData);
  const written = await invoke('save_png_image_file', { defaultFilename: defaultImageFileName() }, { body: pngBytes });
  return written === true;
}

/** Answers the callback URL of a system sign-in session (macOS only; fails elsewhere). */
export function openAuthSession(url: string, callbackScheme: string): Promise<string> {
  return invoke('open_auth_session', { url, callbackScheme });
}

export async function nativeSignInWithApple(): Promise<string> {
  if (!isAppShellAvailable()) throw new Error('Native Apple sign-in requires the application shell');
  return invoke('native_sign_in_with_apple');
}

// ---- Platform services ----------------------------------------------------------------------

// The version does not change while the program runs: asked of the host once, by whoever asks first.
const appVersions = new WeakMap<object, Promise<string | null>>();

export function getAppVersion(): Promise<string | null> {
  const connected = currentHost();
  if (!connected) return Promise.resolve(null);
  let version = appVersions.get(connected);
  if (!version) {
    const asked = invoke('plugin:app|version');
    version = asked;
    appVersions.set(connected, asked);
    // A failed answer is not kept: the next caller asks again.
    asked.catch(() => {
      if (appVersions.get(connected) === asked) appVersions.delete(connected);
    });
  }
  return version;
}

export async function getHostname(): Promise<string | null> {
  if (!isAppShellAvailable()) return null;
  return invoke('plugin:os|hostname');
}

export async function isAutostartEnabled(): Promise<boolean> {
  if (!isAppShellAvailable()) return false;
  return (await invoke('plugin:autostart|is_enabled')) === true;
}

export async function setAutostart(enabled: boolean): Promise<void> {
  if (!isAppShellAvailable()) return;
  await invoke(enabled ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
}

// Clipboard: text and PNG writes pass straight through; only the capture path reads images.

export function readText(): Promise<string> {
  return invoke('plugin:clipboard-manager|read_text');
}

export async function writeText(text: string): Promise<void> {
  await invoke('plugin:clipboard-manager|write_text', { text });
}

/** Puts a PNG image on the clipboard; the bytes travel as the request body. */
export async function writeImage(pngBytes: Uint8Array): Promise<void> {
  await invoke('plugin:clipboard-manager|write_image', {}, { body: pngBytes });
}

/** Writes a full-size image the host keeps (a capture's `ticket`) to the clipboard. */
export async function writeKeptImage(ticket: string): Promise<void> {
  await invoke('plugin:clipboard-manager|write_image', { ticket });
}

/** The host lets one capture's full-size image go. */
export function releaseKeptImage(ticket: string): void {
  invoke('plugin:clipboard-manager|read_image', { form: 'release', ticket }).catch((error: unknown) => {
    logger.warn(`[BRIDGE] Failed to release the clipboard image: ${toErrorMessage(error)}`);
  });
}

/**
 * The host keeps the full-size images of `tickets` and lets go of every other one up to the
 * ticket numbered `upTo` (the newest the page has seen).
 */
export async function retainKeptImages(tickets: string[], upTo: number): Promise<void> {
  await invoke('plugin:clipboard-manager|read_image', { form: 'retain', tickets, upTo });
}

/** An image read from the clipboard: straight RGBA pixels and their size. */
export class ClipboardImage {
  constructor(
    private readonly width: number,
    private readonly height: number,
    private readonly pixels: Uint8Array,
  ) {}

  async size(): Promise<{ width: number; height: number }> {
    return { width: this.width, height: this.height };
  }

  async rgba(): Promise<Uint8Array> {
    return this.pixels;
  }
}

const IMAGE_HEADER_BYTES = 8;

/** The clipboard service answers width and height (little-endian u32 each), then the RGBA bytes. */
export function decodeClipboardImage(answer: Uint8Array): ClipboardImage {
  if (answer.byteLength < IMAGE_HEADER_BYTES) throw new Error('Clipboard image answer is too short');
  const view = new DataView(answer.buffer, answer.byteOffset, IMAGE_HEADER_BYTES);
  return new ClipboardImage(view.getUint32(0, true), view.getUint32(4, true), answer.subarray(IMAGE_HEADER_BYTES));
}

/** An empty clipboard, or one without the kind asked for: nothing to take, nothing gone wrong. */
export function isExpectedClipboardMiss(error: unknown): boolean {
  const code = hostErrorCode(error);
  return code === HostErrorCodes.noFormat || code === HostErrorCodes.clipboardEmpty;
}

function logImageReadMiss(error: unknown): void {
  const message = toErrorMessage(error);
  if (isExpectedClipboardMiss(error)) {
    logger.debug(`[BRIDGE] Clipboard image not available: ${message}`);
  } else {
    logger.warn(`[BRIDGE] Failed to read clipboard image: ${message}`);
  }
}

export async function readClipboardImage(): Promise<ClipboardImage | null> {
  if (!isAppShellAvailable()) return null;
  try {
    const answer = await invoke('plugin:clipboard-manager|read_image');
    if (!(answer instanceof Uint8Array)) return null;
    return decodeClipboardImage(answer);
  } catch (error) {
    logImageReadMiss(error);
    return null;
  }
}

/**
 * A clipboard image as the host prepares it for the history: a PNG thumbnail, the pixels' digest
 * and the ticket under which the host keeps the owner's PNG file: `readOriginal` fetches it as the
 * full-size data URL (as often as needed), `writeOriginal` writes it to the clipboard, and
 * `releaseOriginal` lets it go. Outside the size limits only the size comes; an image that could
 * not be processed comes with `error`.
 */
export interface CapturedClipboardImage {
  readonly width: number;
  readonly height: number;
  readonly digest?: string;
  readonly thumbnailDataUrl?: string;
  readonly originalLength?: number;
  readonly ticket?: string;
  readonly readOriginal?: () => Promise<string>;
  readonly writeOriginal?: () => Promise<void>;
  readonly releaseOriginal?: () => void;
  readonly error?: string;
}

/** The full-size data URL, part after part: each part is one short task for the page. */
async function readOriginalParts(ticket: string, parts: number, length: number): Promise<string> {
  let whole = '';
  for (let part = 0; part < parts; part++) {
    const text = await invoke('plugin:clipboard-manager|read_image', { form: 'original', ticket, part });
    if (typeof text !== 'string') throw new Error('Clipboard image answer is malformed');
    // Joined with +, the engine keeps the parts as they are until the text is read in full.
    whole += text;
  }
  if (whole.length !== length) throw new Error('Clipboard image answer is incomplete');
  return whole;
}

/** The image from the host's capture answer. */
export function clipboardImageFromCapture(answer: CaptureAnswer): CapturedClipboardImage {
  const { width, height, digest, thumbnail, thumbnailLength, originalLength, originalParts, original, error } = answer;
  if (!Number.isInteger(width) || !Number.isInteger(height)) throw new Error('Clipboard image answer is malformed');
  if (error !== undefined) return { width, height, error: String(error) };
  if (thumbnail === undefined || original === undefined) return { width, height };
  if (
    typeof thumbnail !== 'string' ||
    thumbnail.length !== thumbnailLength ||
    typeof original !== 'string' ||
    !Number.isInteger(originalParts) ||
    !Number.isInteger(originalLength)
  ) {
    throw new Error('Clipboard image answer is incomplete');
  }
  return {
    width,
    height,
    ...(typeof digest === 'string' ? { digest } : {}),
    thumbnailDataUrl: thumbnail,
    originalLength: originalLength!,
    ticket: original,
    readOriginal: () => readOriginalParts(original, originalParts!, originalLength!),
    writeOriginal: () => writeKeptImage(original),
    releaseOriginal: () => releaseKeptImage(original),
  };
}

/** The clipboard image prepared for the history; null when there is none or the read failed. */
export async function readClipboardImageCapture(): Promise<CapturedClipboardImage | null> {
  if (!isAppShellAvailable()) return null;
  try {
    const answer = captureAnswer.safeParse(await invoke('plugin:clipboard-manager|read_image', { form: 'capture' }));
    if (!answer.success) throw new Error('Clipboard image answer is malformed');
    return clipboardImageFromCapture(answer.data);
  } catch (error) {
    logImageReadMiss(error);
    return null;
  }
}

export async function checkForUpdate(): Promise<Update | null> {
  if (!isAppShellAvailable()) return null;
  const { check } = await import('./updater');
  return check();
}

/** Opens a link in the user's browser after the allow-list check (in the app and outside it). */
export async function openExternalUrl(url: string): Promise<void> {
  const allowed = assertExternalUrlAllowed(url);
  if (!isAppShellAvailable()) {
    window.open(allowed.href, '_blank');
    return;
  }
  await invoke('plugin:opener|open_url', { url: allowed.href });
}

// Dialogs

export type DialogKind = 'info' | 'warning' | 'error';

export interface AskOptions {
  readonly title?: string;
  readonly kind?: DialogKind;
  readonly okLabel?: string;
  readonly cancelLabel?: string;
  /** Enter answers "No", which also has the focus: for questions whose "Yes" gives something away. */
  readonly cancelByDefault?: boolean;
}

export interface MessageOptions {
  readonly title?: string;
  readonly kind?: DialogKind;
  readonly okLabel?: string;
  /** While a box of the same group is open, this one replaces its text instead of opening another. */
  readonly group?: string;
}

// The host's buttons speak the program's language, which need not be the desktop's.
/** A native question dialog; true when the user confirms. */
export async function ask(message: string, options: AskOptions = {}): Promise<boolean> {
  const { title, kind, okLabel = t('common.yes'), cancelLabel = t('common.no'), cancelByDefault } = options;
  return (await invoke('plugin:dialog|ask', { message, title, kind, okLabel, cancelLabel, cancelByDefault })) === true;
}

/** A native message dialog. */
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  const { title, kind, okLabel = t('common.ok'), group } = options;
  await invoke('plugin:dialog|message', { message: text, title, kind, okLabel, group });
}

/** A warning question; `cancelByDefault` for one that destroys something, so a stray Enter answers No. */
export async function confirmDialog(
  text: string,
  title?: string,
  options: { readonly cancelByDefault?: boolean } = {},
): Promise<boolean> {
  if (!isAppShellAvailable()) return window.confirm(text);
  return ask(text, { title: title ?? t('common.confirm'), kind: 'warning', cancelByDefault: options.cancelByDefault });
}

// Deep links

/** The links the application was opened with, or null. */
export function getCurrentDeepLinks(): Promise<string[] | null> {
  return invoke('plugin:deep-link|get_current');
}

export function onDeepLinkOpen(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>('deep-link://new-url', (event) => handler(event.payload));
}

// Local notifications (mobile only; this platform registers no notification service).

export type NotificationPermission = 'granted' | 'denied' | 'default' | 'prompt' | 'prompt-with-rationale';

export function isPermissionGranted(): Promise<boolean> {
  return invoke('plugin:notification|is_permission_granted');
}

export function requestPermission(): Promise<NotificationPermission> {
  return invoke('plugin:notification|request_permission');
}

export async function sendNotification(options: { title: string; body?: string }): Promise<void> {
  await invoke('plugin:notification|notify', { options });
}
