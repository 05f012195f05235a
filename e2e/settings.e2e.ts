// The settings view used as a person uses it: each control is clicked or typed into, and its effect
// is looked for where it shows — the page, the tray menu, the window manager, the autostart entry
// on disk, the clipboard poller.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { IDENTIFIER, dataDir, launch, type RunningApp } from './lib/app';
import { copy, run, trayLabels, waitUntil } from './lib/desktop';
import { programLogs as logText } from './lib/native-log';
import { ENTER_KEY, sleep } from './lib/webdriver';

const autostartEntry = () =>
  join(
    process.env.XDG_CONFIG_HOME ?? join(process.env.HOME ?? '/tmp', '.config'),
    'autostart',
    `${IDENTIFIER}.desktop`,
  );

// The window manager's state of the program's window.
async function windowStates(): Promise<string> {
  const ids = await run('xdotool', ['search', '--name', '^Quillory$']);
  const states = await Promise.all(
    ids
      .trim()
      .split('\n')
      .map((id) => run('xprop', ['-id', id, '_NET_WM_STATE'])),
  );
  return states.join('\n');
}

const BACKSPACE = '\uE003';

describe('settings view', () => {
  let app: RunningApp;
  // What a person does to replace the field's value: click it, delete what is there, type, press
  // Enter. (Clearing it through the driver would commit an empty value on its own.)
  const enterInterval = async (text: string) => {
    await app.page.click('#polling-interval');
    const length = await app.page.execute<number>(`return document.getElementById('polling-interval').value.length;`);
    await app.page.type('#polling-interval', `${BACKSPACE.repeat(length)}${text}${ENTER_KEY}`);
  };
  // The boxes are drawn by their labels; a person clicks the label.
  const toggle = (id: string) => app.page.click(`label:has(> #${id})`);
  const attr = (name: string) =>
    app.page.execute<string | null>(`return document.documentElement.getAttribute(arguments[0]);`, [name]);
  const checked = (id: string) =>
    app.page.execute<boolean>(`return document.getElementById(arguments[0]).checked;`, [id]);
  const disabled = (id: string) =>
    app.page.execute<boolean>(`return document.getElementById(arguments[0]).disabled;`, [id]);
  const stored = <T>(field: string) => app.ui.settings.get<T>(field);

  beforeAll(async () => {
    // A first run: no store file yet, no autostart entry.
    app = await launch();
    await app.page.waitFor(`return !!window.__E2E_STORES__ && !document.getElementById('loading-overlay');`, 30000);
    await app.page.click('#titlebar-settings');
    await app.page.waitFor(`return getComputedStyle(document.getElementById('settings-view')).display !== 'none';`);
    // Marks this page load; a reload would lose it.
    await app.page.execute(`window.__settingsPageLoad = 'first';`);
  });
  afterAll(async () => {
    await app?.stop();
  });

  it('switches autostart on at the first run; the switch writes and removes the autostart entry', async () => {
    expect(existsSync(autostartEntry())).toBe(true);
    expect(readFileSync(autostartEntry(), 'utf8')).toContain('--quillory-autostart');
    expect(await checked('autostart')).toBe(true);
    expect(await disabled('start-hidden-on-boot')).toBe(false);
    await toggle('start-hidden-on-boot');
    await waitUntil('start hidden to be stored', async () => (await stored<boolean>('startHiddenOnBoot')) === true);

    await toggle('autostart');
    await waitUntil('the autostart entry to go', () => !existsSync(autostartEntry()));
    await waitUntil(
      'the box to show the real state',
      async () => !(await checked('autostart')) && !(await disabled('autostart')),
    );
    expect(await disabled('start-hidden-on-boot')).toBe(true);
    expect(await checked('start-hidden-on-boot')).toBe(true);

    await toggle('autostart');
    await waitUntil('the autostart entry to come back', () => existsSync(autostartEntry()));
    await waitUntil('start hidden to be enabled again', async () => !(await disabled('start-hidden-on-boot')));
    expect(await stored<boolean>('autostartInitialized')).toBe(true);
  });

  it('hides what this platform does not have: the paste-permission note, the dock icon, the Advanced section', async () => {
    const shown = await app.page.execute<Record<string, boolean>>(
      `const ids = ['auto-paste-description', 'hide-dock-icon', 'settings-advanced-title', 'sentry-test-error-btn', 'sign-out-group', 'footer-updater-group'];
       return Object.fromEntries(ids.map((id) => [id, document.getElementById(id).getClientRects().length > 0]));`,
    );
    expect(shown).toEqual({
      'auto-paste-description': false,
      'hide-dock-icon': false,
      'settings-advanced-title': false,
      'sentry-test-error-btn': false,
      'sign-out-group': false,
      'footer-updater-group': false,
    });
    expect(await app.page.execute(`return document.getElementById('sign-in-group').getClientRects().length > 0;`)).toBe(
      true,
    );
  });

  it('theme and translucency change the page', async () => {
    const background = () =>
      app.page.execute<string>(`return getComputedStyle(document.getElementById('app')).backgroundColor;`);
    await app.page.click('#theme-preference option[value="light"]');
    await waitUntil('the light theme', async () => (await attr('data-theme')) === 'light');
    const light = await background();
    await app.page.click('#theme-preference option[value="dark"]');
    await waitUntil('the dark theme', async () => (await attr('data-theme')) === 'dark');
    expect(await background()).not.toBe(light);

    await toggle('transparent-background');
    await waitUntil('translucency', async () => (await attr('data-transparent')) === '');
    expect(await background()).toMatch(/^(rgba|color)\(.*[,/ ]\s*0?\.\d+\)$/);
    await toggle('transparent-background');
    await waitUntil('an opaque window', async () => (await attr('data-transparent')) === null);

    await app.page.click('#theme-preference option[value="system"]');
    await waitUntil('the system theme', async () => (await attr('data-theme')) === null);
  });

  it('the language changes the page and the tray menu', async () => {
    const label = () =>
      app.page.execute<string>(`return document.querySelector('[data-i18n="settings.stayOnTop"]').textContent;`);
    const english = await label();
    await app.page.click('#language option[value="es"]');
    await waitUntil('a Spanish page', async () => (await attr('lang')) === 'es');
    expect(await label()).not.toBe(english);
    await waitUntil(
      'a Spanish tray menu',
      async () => (await trayLabels()).join() === 'Mostrar/Ocultar,Borrar historial,Salir',
    );

    await app.page.click('#language option[value="en"]');
    await waitUntil('an English tray menu', async () => (await trayLabels()).join() === 'Show/Hide,Clear History,Quit');
    expect(await label()).toBe(english);
  });

  it('stay-on-top goes through the window manager', async () => {
    expect(await windowStates()).toContain('_NET_WM_STATE_ABOVE');
    await toggle('stay-on-top');
    await waitUntil(
      'the window to leave the top layer',
      async () => !(await windowStates()).includes('_NET_WM_STATE_ABOVE'),
    );
    await toggle('stay-on-top');
    await waitUntil('the window to be above again', async () => (await windowStates()).includes('_NET_WM_STATE_ABOVE'));
  });

  it('Enter commits the polling interval without reloading the page, and bad values are put back', async () => {
    await enterInterval('1500');
    await waitUntil('1500 to be stored', async () => (await stored<number>('pollingInterval')) === 1500);
    // A reload the commit set off would have come by the time the page's later warnings reach the
    // log; the mark of this page load is looked at again after them.

    for (const bad of ['499', '0', '-1']) {
      await enterInterval(bad);
      await waitUntil(
        `${bad} to be put back`,
        async () => (await app.page.execute(`return document.getElementById('polling-interval').value;`)) === '1500',
      );
      expect(await stored<number>('pollingInterval')).toBe(1500);
      await waitUntil('the warning in the log', () =>
        logText().includes(`[SETTINGS] Invalid value for polling-interval: ${bad}`),
      );
    }
    expect(await app.page.execute(`return window.__settingsPageLoad;`)).toBe('first');
  });

  it('the polling interval reaches the poller', async () => {
    const entries = () => app.ui.history.contents();
    // A copy by another program wakes the poller at once, whatever the interval: the interval
    // shows in how many cycles run between two copies (the poller numbers them in its log).
    const cycleOf = (text: string) => async () => {
      if (!(await entries()).includes(text)) return undefined;
      const cycles = [...logText().matchAll(/Poll #(\d+) - Clipboard changed!/g)].map((m) => Number(m[1]));
      return cycles.at(-1);
    };
    // The poller takes the interval for each wait as it starts it, and a copy ends a wait under way.
    // The page sends the host a changed interval as the store takes it; a command the page sends
    // after it is answered after it.
    const intervalReachedHost = async () => {
      expect((await app.page.invoke('plugin:app|version')).ok).toBe(true);
    };
    // The time between the two copies in which the poller's rounds are counted.
    const CYCLES_COUNTED_MS = 3000;
    const cyclesBetweenTwoCopies = async (label: string) => {
      await copy(`${label} one`);
      const first = await waitUntil(`the first copy at ${label}`, cycleOf(`${label} one`), 5000);
      await sleep(CYCLES_COUNTED_MS);
      await copy(`${label} two`);
      return (await waitUntil(`the second copy at ${label}`, cycleOf(`${label} two`), 5000)) - first;
    };
    await enterInterval('500');
    await waitUntil('500 to be stored', async () => (await stored<number>('pollingInterval')) === 500);
    await intervalReachedHost();
    expect(await cyclesBetweenTwoCopies('at 500 ms')).toBeGreaterThanOrEqual(4);

    // At 50 000 ms (the field's top, 50 001 is clamped) no cycle runs between the two copies.
    await enterInterval('50001');
    await waitUntil('50000 to be stored', async () => (await stored<number>('pollingInterval')) === 50000);
    expect(await app.page.execute(`return document.getElementById('polling-interval').value;`)).toBe('50000');
    await intervalReachedHost();
    expect(await cyclesBetweenTwoCopies('at 50 s')).toBeLessThanOrEqual(2);
  });

  it('keeps the settings in the store file', async () => {
    await waitUntil('the saved settings', () => {
      const file = join(dataDir(), 'app-store.json');
      if (!existsSync(file)) return false;
      const state = JSON.parse(JSON.parse(readFileSync(file, 'utf8'))['settings-store']).state;
      return state.pollingInterval === 50000 && state.autostartInitialized === true && state.startHiddenOnBoot === true;
    });
  });
});
