// In a Wayland session (WAYLAND_DISPLAY set, GDK_BACKEND not) the program runs through the
// session's XWayland: it starts, shows its window there, registers Alt+V and ends cleanly.
import { spawnSync } from 'node:child_process';
import { startProgram } from './lib/app';
import { run, waitUntil } from './lib/desktop';
import { programLogs, waitForLog } from './lib/native-log';
import { startSway, type WaylandSession } from './lib/wayland';

const hasSway = spawnSync('sh', ['-c', 'command -v sway']).status === 0;

describe.skipIf(!hasSway)('a Wayland session', () => {
  let session: WaylandSession | undefined;
  afterAll(async () => {
    await session?.stop();
  });

  it('starts through XWayland, shows its window there, registers Alt+V and ends with 0 on TERM', async () => {
    session = await startSway();
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      DISPLAY: session.display,
      WAYLAND_DISPLAY: session.waylandDisplay,
    };
    delete env.GDK_BACKEND;
    const program = startProgram([], { env, killAfterMs: 120_000 });
    const ended = program.exited.then((code) => {
      throw new Error(`the program ended (${code ?? program.child.signalCode}) before it was ready:\n${programLogs()}`);
    });
    ended.catch(() => undefined); // heard by the races below; its end after the TERM is expected
    try {
      await Promise.race([waitForLog('[MAIN] Application startup complete', 60_000), ended]);
      const onXWayland = (args: string[]) => run('xdotool', args, { display: session!.display }).then((s) => s.trim());
      const shown = async () =>
        (await onXWayland(['search', '--onlyvisible', '--name', '^Quillory$']).catch(() => '')) !== '';
      await waitUntil('the window on the XWayland display', shown);
      await Promise.race([waitForLog('[SHORTCUT] \u2705 Successfully registered alt+v'), ended]);
      expect(programLogs()).not.toContain('Failed to focus window');

      program.child.kill('SIGTERM');
      expect(await program.exited).toBe(0);
    } finally {
      if (program.child.exitCode === null) program.child.kill('SIGKILL');
    }
  });
});
