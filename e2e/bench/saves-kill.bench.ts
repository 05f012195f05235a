// A hundred kills with SIGKILL at random moments 0-2 s after a person's pin, delete or prompt edit,
// half of them while another program rewrites the clipboard every 20 ms, each followed by a restart:
// every action older than 200 ms at its kill must be there. Then a shorter run signed in to the
// backend stand-in, whose last state a second computer must show after its sync. Prints the youngest
// action that survived. KILL_RUNS and KILL_SIGNED_IN_RUNS set the counts, KILL_SEED replays a run.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBackend, type Backend } from '../../backend/kit';
import { runKills } from '../lib/kill-runs';

describe('actions on disk when the program is killed', () => {
  it('a hundred kills', async () => {
    const report = await runKills(Number(process.env.KILL_RUNS ?? 100));
    expect(report.failures).toEqual([]);
  });

  it('kills signed in, and the other computer after a sync', async () => {
    let backend: Backend | undefined;
    try {
      backend = await startBackend();
      const work = mkdtempSync(join(tmpdir(), 'quillory-kills-'));
      const report = await runKills(Number(process.env.KILL_SIGNED_IN_RUNS ?? 30), {
        signedIn: { backend, email: 'kills@quillory.test', work },
      });
      expect(report.failures).toEqual([]);
    } finally {
      await backend?.stop();
    }
  });
});
