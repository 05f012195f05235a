import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import { WINDOW_FOCUS_CHANGED_EVENT as FOCUS_EVENT } from './backend-bridge';
import { createWindowControls } from './window-controls';

let shell: ShellDouble;

function focusClasses(): string[] {
  return ['window-focused', 'window-blurred'].filter((name) => document.body.classList.contains(name));
}

beforeEach(() => {
  document.body.className = '';
  shell = installShellDouble();
});
afterEach(() => shell.uninstall());

describe('window focus classes', () => {
  it('follow the window focus until cleaned up, with one listener however often started', async () => {
    const controls = createWindowControls();
    await controls.initialize();
    await controls.initialize();
    await vi.waitFor(() => expect(shell.listenerCount(FOCUS_EVENT)).toBe(1));
    expect(focusClasses()).toEqual(['window-focused']);

    shell.fireEvent(FOCUS_EVENT, false, { window: 'main' });
    expect(focusClasses()).toEqual(['window-blurred']);
    shell.fireEvent(FOCUS_EVENT, true, { window: 'main' });
    expect(focusClasses()).toEqual(['window-focused']);

    controls.cleanup();
    await vi.waitFor(() => expect(shell.listenerCount(FOCUS_EVENT)).toBe(0));
    expect(shell.callsTo('plugin:window|is_focused').map((c) => c.args)).toEqual([
      { label: 'main' },
      { label: 'main' },
    ]);
  });

  it('asks for the state beside the listener, and a change heard before the answer is kept', async () => {
    // The answer waits for the listener: asked one after the other, the start would never finish.
    shell.handle('plugin:window|is_focused', async () => {
      await vi.waitFor(() => expect(shell.listenerCount(FOCUS_EVENT)).toBe(1));
      shell.fireEvent(FOCUS_EVENT, false, { window: 'main' });
      return true;
    });
    await createWindowControls().initialize();
    expect(focusClasses()).toEqual(['window-blurred']);
  });

  it('starts with the blurred class when the window has no focus', async () => {
    shell.handle('plugin:window|is_focused', () => false);
    await createWindowControls().initialize();
    expect(focusClasses()).toEqual(['window-blurred']);
  });

  it('logs a failure and leaves the classes as they were', async () => {
    shell.fail('plugin:window|is_focused', 'no window');
    const controls = createWindowControls();
    await controls.initialize();
    expect(focusClasses()).toEqual([]);
    await vi.waitFor(() =>
      expect(shell.callsTo('plugin:log|log').map((c) => c.args.message)).toContain(
        '[WINDOW_CONTROLS] Failed to initialize: no window',
      ),
    );
    expect(shell.listenerCount(FOCUS_EVENT)).toBe(0);
  });

  it('does nothing in a plain browser', async () => {
    shell.uninstall();
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    await createWindowControls().initialize();
    expect(focusClasses()).toEqual([]);
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});
