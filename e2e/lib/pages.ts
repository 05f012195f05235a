// Page objects: what end-to-end tests ask of the running page, said once. Each wraps a WebDriver
// session and waits on the page's own state (the loading overlay, the view attribute, the stores
// that automation runs publish as window.__E2E_STORES__) with generous limits for a busy machine.
import type { WebDriverSession } from './webdriver';

const STORES = 'window.__E2E_STORES__';

/** The page as a whole: start-up, focus and the view shown. */
export class AppPage {
  readonly history: HistoryStore;
  readonly settings: SettingsStore;

  constructor(readonly session: WebDriverSession) {
    this.history = new HistoryStore(session);
    this.settings = new SettingsStore(session);
  }

  /** Waits until start-up is over: the loading overlay has left the page. */
  async loaded(timeoutMs = 30_000): Promise<void> {
    await this.session.waitFor(`return !document.getElementById('loading-overlay');`, timeoutMs);
  }

  async hasFocus(): Promise<boolean> {
    return await this.session.execute<boolean>('return document.hasFocus();');
  }

  /** Waits until the page has the keyboard focus. */
  async focused(timeoutMs = 10_000): Promise<void> {
    await this.session.waitFor('return document.hasFocus();', timeoutMs);
  }

  /** Subscribes the page to a host event (any target); `heard` then answers its payloads. */
  async listen(event: string): Promise<void> {
    const r = await this.session.executeAsync<{ ok: boolean; error?: string }>(
      `const [event, done] = arguments;
       const host = window.__QUILLORY_INTERNALS__;
       window.__heard = window.__heard || [];
       const handler = host.registerCallback((e) => window.__heard.push(e));
       fetch(host.ipcBase + encodeURIComponent('plugin:event|listen'), { method: 'POST', headers: { 'Content-Type': 'application/json' },
         body: JSON.stringify({ event, target: { kind: 'Any' }, handler }) })
         .then(async (r) => done({ ok: r.ok, error: await r.text() })).catch((e) => done({ ok: false, error: String(e) }));`,
      [event],
    );
    if (!r.ok) throw new Error(`listening to ${event} failed: ${r.error ?? ''}`);
  }

  /** The payloads of `event` the page has heard since `listen`, oldest first. */
  async heard(event: string): Promise<unknown[]> {
    return await this.session.execute<unknown[]>(
      `return (window.__heard || []).filter((e) => e.event === arguments[0]).map((e) => e.payload);`,
      [event],
    );
  }

  /** Waits until an element matching `css` is on the page. */
  async shows(css: string, timeoutMs = 15_000): Promise<void> {
    await this.session.waitFor(`return !!document.querySelector(${JSON.stringify(css)});`, timeoutMs);
  }

  /** Waits until no element matches `css`. */
  async lacks(css: string, timeoutMs = 15_000): Promise<void> {
    await this.session.waitFor(`return !document.querySelector(${JSON.stringify(css)});`, timeoutMs);
  }

  /** Clicks the first element matching `css` from the page's script (no pointer, no scrolling). */
  async press(css: string): Promise<void> {
    await this.session.execute('document.querySelector(arguments[0]).click();', [css]);
  }

  /** Waits until `view` ("clipboard", "prompts", "settings") is the one shown. */
  async showsView(view: string, timeoutMs = 15_000): Promise<void> {
    await this.session.waitFor(
      `return document.getElementById('app').dataset.view === ${JSON.stringify(view)};`,
      timeoutMs,
    );
  }

  /** The page's write of a PNG file, as its image entries are written (the file is the request's body). */
  async writeImage(file: Buffer): Promise<boolean> {
    return await this.session.executeAsync<boolean>(
      `const [cmd, args, body, done] = arguments;
     const host = window.__QUILLORY_INTERNALS__;
     const headers = { 'Content-Type': 'application/octet-stream', 'Quillory-Args': encodeURIComponent(JSON.stringify(args)) };
     fetch(host.ipcBase + encodeURIComponent(cmd), { method: 'POST', headers, body: new Uint8Array(body) })
       .then((r) => done(r.ok))
       .catch(() => done(false));`,
      ['plugin:clipboard-manager|write_image', {}, Array.from(file)],
    );
  }

  /** Switches to `view` as the view switcher does, and waits until it is shown. */
  async openView(view: string): Promise<void> {
    await this.session.execute(`${STORES}.uiState.getState().setCurrentView(arguments[0]);`, [view]);
    await this.showsView(view);
  }
}

/** An entry of the history as far as its kind: the text, or the image's reference. */
export interface HistoryEntry {
  content: string;
  contentType: string;
}

/** The clipboard history's store. */
export class HistoryStore {
  constructor(private readonly session: WebDriverSession) {}

  /** The entries, newest first. */
  async entries(): Promise<HistoryEntry[]> {
    return await this.session.execute<HistoryEntry[]>(
      `return ${STORES}.clipboard.getState().entries.map((e) => ({ content: e.content, contentType: e.contentType }));`,
    );
  }

  /** The entries' contents, newest first. */
  async contents(): Promise<string[]> {
    return await this.session.execute<string[]>(`return ${STORES}.clipboard.getState().entries.map((e) => e.content);`);
  }

  /** The pinned entries' contents, sorted. */
  async pinnedContents(): Promise<string[]> {
    return await this.session.execute<string[]>(
      `return ${STORES}.clipboard.getState().getPinnedEntries().map((e) => e.content).sort();`,
    );
  }

  /** Waits until the page takes `text` as the clipboard's current content. */
  async hasCurrent(text: string, timeoutMs = 15_000): Promise<void> {
    await this.session.waitFor(
      `return ${STORES}.clipboard.getState().currentContent === ${JSON.stringify(text)};`,
      timeoutMs,
    );
  }

  /** Waits until an entry with this content is in the history. */
  async hasEntry(content: string, timeoutMs = 15_000): Promise<void> {
    await this.session.waitFor(
      `return ${STORES}.clipboard.getState().getEntries().some((e) => e.content === ${JSON.stringify(content)}) || undefined;`,
      timeoutMs,
    );
  }
}

/** The settings store, changed as the settings page changes it. */
export class SettingsStore {
  constructor(private readonly session: WebDriverSession) {}

  /** A field of the settings state ("pollingInterval", "theme", …). */
  async get<T>(field: string): Promise<T> {
    return await this.session.execute<T>(`return ${STORES}.settings.getState()[arguments[0]];`, [field]);
  }

  /** Calls one of the store's setters ("setStayOnTop", "setLanguage", …) with `value`. */
  async set(setter: string, value: unknown): Promise<void> {
    await this.session.execute(`${STORES}.settings.getState()[arguments[0]](arguments[1]);`, [setter, value]);
  }
}
