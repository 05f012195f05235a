import { afterEach, describe, expect, it, vi } from 'vitest';
import { installShellDouble, isLogCall, type ShellDouble } from '../../tests/shell-double';
import { ErrorDialogService } from './error-dialog-service';

let shell: ShellDouble | undefined;
afterEach(() => {
  shell?.uninstall();
  shell = undefined;
});

function commands(): [string, unknown][] {
  return (shell?.calls ?? []).filter((c) => !isLogCall(c)).map((c) => [c.cmd, c.args]);
}

describe('inside the app', () => {
  it.each([
    ['a dialog that succeeds', undefined],
    ['a dialog that fails', 'no display'],
  ])('a fatal error ends the process after %s', async (_name, dialogError) => {
    shell = installShellDouble();
    if (dialogError) shell.fail('plugin:dialog|message', dialogError);
    await ErrorDialogService.showFatalError('Application Error', 'Store file unreadable');
    expect(commands()).toEqual([
      [
        'plugin:dialog|message',
        { message: 'Store file unreadable', title: 'Application Error', kind: 'error', okLabel: 'OK' },
      ],
      ['exit_app', {}],
    ]);
  });

  it.each([
    [true, 'open-settings'],
    [false, 'disable-paste'],
  ])('the permission warning shows the window first; confirming=%s answers %s', async (confirmed, choice) => {
    shell = installShellDouble();
    shell.handle('plugin:dialog|ask', () => confirmed);
    expect(
      await ErrorDialogService.showPermissionWarning('Access needed', 'Allow it', 'Open settings', 'Disable paste'),
    ).toBe(choice);
    expect(commands()).toEqual([
      ['show_app', {}],
      [
        'plugin:dialog|ask',
        {
          message: 'Allow it',
          title: 'Access needed',
          kind: 'warning',
          okLabel: 'Open settings',
          cancelLabel: 'Disable paste',
        },
      ],
    ]);
  });
});

describe('in a plain browser', () => {
  it('writes console lines and leaves the page running', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await ErrorDialogService.showFatalError('Application Error', 'boom');
    await ErrorDialogService.showError('Copying error', 'no focus');
    expect(await ErrorDialogService.showPermissionWarning('Access needed', 'Allow it', 'a', 'b')).toBe('disable-paste');
    expect(error.mock.calls).toEqual([['[FATAL] Application Error: boom'], ['Copying error: no focus']]);
    expect(warn.mock.calls).toEqual([['Access needed: Allow it']]);
  });
});
