import { describe, expect, it } from 'vitest';
import { nextPhase, SyncLifecycle, type SyncEvent, type SyncPhase } from './sync-lifecycle';

const PHASES: SyncPhase[] = ['disabled', 'enabling', 'retrying', 'running', 'reconnecting'];
const EVENTS: SyncEvent[] = ['enable', 'enabled', 'enableFailed', 'refused', 'feedLost', 'reconnected', 'disable'];

// Every state against every event: the next state, or '-' where the state refuses the event.
// Columns in the order of EVENTS.
// prettier-ignore
const EXPECTED: Record<SyncPhase, string[]> = {
  //            enable      enabled         enableFailed  refused     feedLost        reconnected  disable
  disabled:     ['enabling', '-',            '-',          '-',        '-',            '-',         'disabled'],
  enabling:     ['enabling', 'running',      'retrying',   'disabled', 'reconnecting', 'running',   'disabled'],
  retrying:     ['enabling', '-',            '-',          'disabled', 'reconnecting', 'running',   'disabled'],
  running:      ['running',  'running',      'retrying',   'disabled', 'reconnecting', 'running',   'disabled'],
  reconnecting: ['enabling', 'reconnecting', 'retrying',   'disabled', 'reconnecting', 'running',   'disabled'],
};

const cases = PHASES.flatMap((phase) =>
  EVENTS.map((event, column) => [phase, event, EXPECTED[phase][column]!] as const),
);

/** A lifecycle brought to `phase` through the events that lead there. */
function lifecycleIn(phase: SyncPhase): SyncLifecycle {
  const lifecycle = new SyncLifecycle();
  const path: Record<SyncPhase, SyncEvent[]> = {
    disabled: [],
    enabling: ['enable'],
    retrying: ['enable', 'enableFailed'],
    running: ['enable', 'enabled'],
    reconnecting: ['enable', 'enabled', 'feedLost'],
  };
  for (const event of path[phase]) expect(lifecycle.to(event)).toBe(true);
  expect(lifecycle.phase).toBe(phase);
  return lifecycle;
}

describe('sync lifecycle', () => {
  it.each(cases)('%s × %s → %s', (phase, event, expected) => {
    expect(nextPhase(phase, event) ?? '-').toBe(expected);
    const lifecycle = lifecycleIn(phase);
    const epoch = lifecycle.epoch;
    expect(lifecycle.to(event)).toBe(expected !== '-');
    expect(lifecycle.phase).toBe(expected === '-' ? phase : expected);
    expect(lifecycle.epoch).toBe(event === 'disable' ? epoch + 1 : epoch);
  });

  it('answers wanted and running from the state alone', () => {
    for (const phase of PHASES) {
      const lifecycle = lifecycleIn(phase);
      expect([phase, lifecycle.isWanted()]).toEqual([phase, phase !== 'disabled']);
      expect([phase, lifecycle.isRunning()]).toEqual([phase, phase === 'running']);
    }
  });

  it('refuses what work of an earlier epoch reports once a disable and an enable came between', () => {
    const changes: string[] = [];
    const lifecycle = new SyncLifecycle((phase, previous) => changes.push(`${previous}>${phase}`));
    lifecycle.to('enable');
    const first = lifecycle.epoch;
    lifecycle.to('disable');
    lifecycle.to('enable');
    // The first enabling, and a reconnect of its feed, end after the second one began.
    for (const event of ['enabled', 'reconnected', 'enableFailed', 'refused'] as const) {
      expect(lifecycle.to(event, first)).toBe(false);
    }
    expect(lifecycle.phase).toBe('enabling');
    expect(lifecycle.isWanted(first)).toBe(false);
    expect(lifecycle.isCurrent(first)).toBe(false);
    expect(lifecycle.to('enabled', lifecycle.epoch)).toBe(true);
    expect(lifecycle.isRunning(lifecycle.epoch)).toBe(true);
    expect(lifecycle.isRunning(first)).toBe(false);
    // Told of changes only, in order; an event that leaves the state as it is says nothing.
    lifecycle.to('enabled');
    expect(changes).toEqual(['disabled>enabling', 'enabling>disabled', 'disabled>enabling', 'enabling>running']);
  });
});
