// A person's pin, delete or prompt edit is on disk 200 ms after it, whatever else the program is
// doing: the program is killed with SIGKILL at random moments after such an action, half of the time
// while another program rewrites the clipboard every 20 ms, and started again; signed in, a second
// computer of the account then shows the same. A few kills here; `make bench` runs a hundred
// (KILL_RUNS and KILL_SIGNED_IN_RUNS set the counts, KILL_SEED replays a run).
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBackend, type Backend } from '../backend/kit';
import { runKills } from './lib/kill-runs';

describe('actions on disk when the program is killed', () => {
  it('keeps every action older than 200 ms at a kill across the restart', async () => {
    const report = await runKills(Number(process.env.KILL_RUNS ?? 6));
    expect(report.failures).toEqual([]);
  }, 600_000);

  it('signed in, keeps them across the restart and on the other computer after a sync', async () => {
    let backend: Backend | undefined;
    try {
      backend = await startBackend();
      const work = mkdtempSync(join(tmpdir(), 'quillory-kills-'));
      const report = await runKills(Number(process.env.KILL_SIGNED_IN_RUNS ?? 4), {
        signedIn: { backend, email: 'kills@quillory.test', work },
      });
      expect(report.failures).toEqual([]);
    } finally {
      await backend?.stop();
    }
  }, 600_000);
});
