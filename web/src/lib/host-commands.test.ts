import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installShellDouble, type ShellDouble } from '../../tests/shell-double';
import { invoke } from './host-commands';
import { HostError } from './host-runtime';

let shell: ShellDouble;

beforeEach(() => {
  shell = installShellDouble();
});

afterEach(() => shell.uninstall());

describe('invoke', () => {
  it('sends the arguments and answers what the contract expects', async () => {
    shell.handle('plugin:os|hostname', () => 'desk');
    shell.handle('take_pending_deep_links', () => ['quillory://auth/callback']);
    await expect(invoke('plugin:os|hostname')).resolves.toBe('desk');
    await expect(invoke('take_pending_deep_links')).resolves.toEqual(['quillory://auth/callback']);
    await invoke('set_polling_interval', { intervalMs: 1500 });
    expect(shell.callsTo('set_polling_interval').map((call) => call.args)).toEqual([{ intervalMs: 1500 }]);
  });

  it.each([
    ['a text for a flag', 'plugin:window|is_visible', 'yes'],
    ['a list with a number in it', 'take_pending_deep_links', ['quillory://a', 7]],
    ['an answer without its id', 'plugin:updater|check', { version: '1.2.0' }],
  ] as const)('refuses %s as a HostError naming the command', async (_case, name, answer) => {
    shell.handle(name, () => answer);
    const failure = invoke(name, name === 'plugin:window|is_visible' ? { label: 'main' } : {});
    await expect(failure).rejects.toBeInstanceOf(HostError);
    await expect(failure).rejects.toThrow(`The answer to ${name} is not what the page expects`);
  });
});
