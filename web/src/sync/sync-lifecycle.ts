// Where sync stands on this device, and the events that move it on. Sync is wanted in every state
// but `disabled`; only while `running` are local changes written at once, in the other wanted
// states they wait (kept on disk) for sync to run again.
//
// Each disable starts a new epoch. The work of an enabling or a reconnect runs across awaits and
// remembers the epoch it began in: once a disable has moved it on, that work gives up, and what it
// reports afterwards is refused (`to` with its epoch), so an earlier account's enabling or lost feed
// can never set the state of the one after it.

export type SyncPhase =
  /** Not wanted: nothing is written, local changes are not kept. */
  | 'disabled'
  /** An enabling is under way: session, device, feed, then the merge. */
  | 'enabling'
  /** An enabling failed in a way that may heal; it is tried again later. */
  | 'retrying'
  /** Merged and the feed up: local changes are written as they come. */
  | 'running'
  /** The feed was lost; it is started again, then the merge catches up. */
  | 'reconnecting';

export type SyncEvent =
  /** Sync is asked for (the switch, a sign-in, a retry). */
  | 'enable'
  /** An enabling has merged with the feed up. */
  | 'enabled'
  /** An enabling failed in a way that may heal. */
  | 'enableFailed'
  /** An enabling or a reconnect failed in a way that will not heal: sync is switched off. */
  | 'refused'
  /** The feed's subscription was lost. */
  | 'feedLost'
  /** A lost feed is up again and the merge has caught up. */
  | 'reconnected'
  /** Sync is switched off (the switch, a sign-out): a new epoch begins. */
  | 'disable';

/**
 * The next state for each event; an event a state does not list is refused (nothing changes).
 * Work of different kinds may overlap within an epoch (an enabling asked for while a lost feed is
 * reconnected, the feed lost while an enabling merges): whichever finishes first brings sync to
 * `running`, except an enabling that ends after the feed it started was lost meanwhile, which
 * leaves the reconnect to finish.
 */
export const TRANSITIONS: Readonly<Record<SyncPhase, Readonly<Partial<Record<SyncEvent, SyncPhase>>>>> = {
  disabled: { enable: 'enabling', disable: 'disabled' },
  enabling: {
    enable: 'enabling',
    enabled: 'running',
    enableFailed: 'retrying',
    refused: 'disabled',
    feedLost: 'reconnecting',
    reconnected: 'running',
    disable: 'disabled',
  },
  retrying: {
    enable: 'enabling',
    refused: 'disabled',
    feedLost: 'reconnecting',
    reconnected: 'running',
    disable: 'disabled',
  },
  running: {
    // Asked again while running: the enabling checks the feed and merges again only when it is not current.
    enable: 'running',
    enabled: 'running',
    enableFailed: 'retrying',
    refused: 'disabled',
    feedLost: 'reconnecting',
    reconnected: 'running',
    disable: 'disabled',
  },
  reconnecting: {
    enable: 'enabling',
    enabled: 'reconnecting',
    enableFailed: 'retrying',
    refused: 'disabled',
    feedLost: 'reconnecting',
    reconnected: 'running',
    disable: 'disabled',
  },
};

/** The state after `event` in `phase`, or undefined when the state refuses it. */
export function nextPhase(phase: SyncPhase, event: SyncEvent): SyncPhase | undefined {
  return TRANSITIONS[phase][event];
}

export class SyncLifecycle {
  private current: SyncPhase = 'disabled';
  private currentEpoch = 0;

  /** `onChange` is told of every change of state, after it. */
  constructor(private readonly onChange: (phase: SyncPhase, previous: SyncPhase) => void = () => undefined) {}

  get phase(): SyncPhase {
    return this.current;
  }

  get epoch(): number {
    return this.currentEpoch;
  }

  /** Sync is wanted, in `epoch` when one is given. */
  isWanted(epoch?: number): boolean {
    return this.current !== 'disabled' && (epoch === undefined || epoch === this.currentEpoch);
  }

  /** Sync runs, in `epoch` when one is given. */
  isRunning(epoch?: number): boolean {
    return this.current === 'running' && (epoch === undefined || epoch === this.currentEpoch);
  }

  /** Whether `epoch` is still the current one (no disable came since). */
  isCurrent(epoch: number): boolean {
    return epoch === this.currentEpoch;
  }

  /**
   * Applies `event`, reported by work that began in `epoch` (refused once a disable has moved the
   * epoch on); answers whether it was taken.
   */
  to(event: SyncEvent, epoch?: number): boolean {
    if (epoch !== undefined && epoch !== this.currentEpoch) return false;
    const next = nextPhase(this.current, event);
    if (next === undefined) return false;
    if (event === 'disable') this.currentEpoch++;
    const previous = this.current;
    this.current = next;
    if (next !== previous) this.onChange(next, previous);
    return true;
  }
}
