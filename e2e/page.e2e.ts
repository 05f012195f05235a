// The page as a person meets it: start-up behind the loading overlay, the three views in both
// themes at the usual and the smallest window size, and a language switch. (A start that cannot
// read its stored settings is in stored-files.e2e.ts.)
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataDir, launch, logDir, ROOT, type RunningApp } from './lib/app';
import {
  focus,
  geometry,
  mainWindow,
  screenshot as saveScreenshot,
  waitUntil,
  windowsNamed,
  xdotool,
} from './lib/desktop';
import { programLogs as nativeLog, waitForLog } from './lib/native-log';

/** The tray menu's window while it is on the screen: one of the program's name, larger than its icon. */
async function trayMenu(): Promise<string | undefined> {
  for (const id of await windowsNamed('quillory')) {
    const box = await geometry(id).catch(() => undefined);
    if (box && box.width > 60 && box.height > 40) return id;
  }
  return undefined;
}

const ARTIFACTS = join(ROOT, 'e2e', 'artifacts');
const STORE_FILE = () => join(dataDir(), 'app-store.json');
const es = JSON.parse(readFileSync(join(ROOT, 'web/locales/es.json'), 'utf8'));
const pt = JSON.parse(readFileSync(join(ROOT, 'web/locales/pt.json'), 'utf8'));

const screenshot = (window: string, name: string) => saveScreenshot(join(ARTIFACTS, `${name}.png`), { window });

function resetData(): void {
  rmSync(dataDir(), { recursive: true, force: true });
  rmSync(logDir(), { recursive: true, force: true });
}

function seedStore(content: Record<string, unknown>): void {
  mkdirSync(dataDir(), { recursive: true, mode: 0o700 });
  writeFileSync(STORE_FILE(), JSON.stringify(content, null, 2), { mode: 0o600 });
}

function seedSettings(state: Record<string, unknown>): void {
  seedStore({ 'settings-store': JSON.stringify({ state, version: 4 }) });
}

async function ready(app: RunningApp): Promise<void> {
  await app.ui.loaded(20000);
}

async function resize(app: RunningApp, windowId: string, width: number, height: number): Promise<void> {
  await xdotool('windowsize', windowId, String(width), String(height));
  await app.page.waitFor(`return window.innerWidth === ${width} && window.innerHeight === ${height}`);
}

function viewState(app: RunningApp) {
  return app.page.execute<{ view: string; current: string[] }>(
    `return {
       view: document.getElementById('app').dataset.view,
       current: [...document.querySelectorAll('#titlebar button[data-view][aria-current="page"]')].map((b) => b.id),
     };`,
  );
}

/** Clicks an element of the page with the real pointer. */
async function clickElement(app: RunningApp, windowId: string, id: string): Promise<void> {
  const rect = await app.page.execute<{ x: number; y: number }>(
    `const r = document.getElementById(arguments[0]).getBoundingClientRect();
     return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    [id],
  );
  await xdotool('mousemove', '--window', windowId, String(rect.x), String(rect.y));
  await xdotool('click', '1');
}

beforeEach(() => {
  resetData();
});

describe('start-up', () => {
  let app: RunningApp;
  afterEach(async () => {
    await app?.stop();
  });

  it('hides the loading overlay and hands the stored settings to the native side', async () => {
    seedSettings({ pollingInterval: 3000, stayOnTop: false, language: 'en' });
    app = await launch();
    await ready(app);
    expect(await app.page.execute('return document.getElementById("app").tabIndex')).toBe(-1);
    await waitForLog('[APP_INIT] Loading overlay hidden');
    const log = nativeLog();
    expect(log).toContain('[SETTINGS] set_stay_on_top called with enabled=false');
    expect(log).toContain('[TRAY] Updated tray language to En');
    // The start-up sends the stored settings in this order.
    expect(log.indexOf('[SETTINGS] set_stay_on_top called')).toBeLessThan(log.indexOf('[TRAY] Updated tray language'));
  });
});

describe('views', () => {
  let app: RunningApp;
  afterEach(async () => {
    await app?.stop();
  });

  it.each(['light', 'dark'])('shows each view in the %s theme at 800 x 600 and at 370 x 370', async (theme) => {
    seedSettings({ themePreference: theme });
    app = await launch();
    await ready(app);
    expect(await app.page.execute('return document.documentElement.getAttribute("data-theme")')).toBe(theme);
    const windowId = (await mainWindow()).id;

    for (const [width, height] of [
      [800, 600],
      [370, 370],
    ] as const) {
      await resize(app, windowId, width, height);
      const size = `${width}x${height}`;

      expect(await viewState(app)).toEqual({ view: 'clipboard', current: ['titlebar-clipboard'] });
      await screenshot(windowId, `page-${theme}-${size}-clipboard`);

      // Ctrl+Tab goes to the next view of the cycle, as typed on the keyboard.
      await focus(windowId);
      await xdotool('key', 'ctrl+Tab');
      await app.ui.showsView('prompts');
      expect((await viewState(app)).current).toEqual(['titlebar-prompts']);
      await screenshot(windowId, `page-${theme}-${size}-prompts`);

      await clickElement(app, windowId, 'titlebar-settings');
      await app.ui.showsView('settings');
      expect((await viewState(app)).current).toEqual(['titlebar-settings']);
      await screenshot(windowId, `page-${theme}-${size}-settings`);

      await clickElement(app, windowId, 'titlebar-clipboard');
      await app.ui.showsView('clipboard');
    }
  });
});

describe('language', () => {
  let app: RunningApp;
  afterEach(async () => {
    await app?.stop();
  });

  it('relabels the page and the tray when the language changes', async () => {
    app = await launch();
    await ready(app);
    const windowId = (await mainWindow()).id;
    const labels = () =>
      app.page.execute<{ lang: string; tab: string; aria: string; list: string | undefined }>(
        `return {
           lang: document.documentElement.lang,
           tab: document.querySelector('#titlebar-clipboard .titlebar-tab-label').textContent,
           aria: document.getElementById('titlebar-close').getAttribute('aria-label'),
           list: document.querySelector('#clipboard-content .list-title-row h2')?.textContent,
         };`,
      );
    // As the settings page does: the language changes while the settings view is shown.
    const switchLanguage = async (language: string) => {
      await clickElement(app, windowId, 'titlebar-settings');
      await app.ui.showsView('settings');
      await app.ui.settings.set('setLanguage', language);
      await clickElement(app, windowId, 'titlebar-clipboard');
      await app.ui.showsView('clipboard');
    };

    await switchLanguage('es');
    expect(await labels()).toEqual({
      lang: 'es',
      tab: es.navigation.clipboard,
      aria: es.window.closeApp,
      list: es.clipboard.historyTitle,
    });
    await waitForLog('[TRAY] Updated tray language to Es');

    // The tray menu as the user opens it (looked at in the saved picture).
    const trayIcon = (await windowsNamed('quillory'))[0] as string;
    await xdotool('mousemove', '--window', trayIcon, '12', '11');
    await xdotool('click', '3');
    await waitUntil('the tray menu on the screen', trayMenu);
    await screenshot('root', 'tray-menu-es');
    await xdotool('key', 'Escape');
    await waitUntil('the tray menu to close', async () => !(await trayMenu()));

    await switchLanguage('pt');
    expect(await labels()).toEqual({
      lang: 'pt',
      tab: pt.navigation.clipboard,
      aria: pt.window.closeApp,
      list: pt.clipboard.historyTitle,
    });
    await waitForLog('[TRAY] Updated tray language to Pt');
  });
});
