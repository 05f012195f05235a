// The project's limit on realtime change messages, counted the way the hosted service counts them: every
// message sent to a subscriber adds one; every tick the count becomes a bucket, and the average over the last
// buckets (per second) decides. Once the average reaches the limit the feed skips every change, for every
// subscriber, until a later tick finds the average below it again. One rate serves every gateway of a
// database, as one project has one limit.

export interface EventRateOptions {
  /** Messages per second, averaged over the buckets (hosted default 100). */
  perSecond: number;
  /** Length of one bucket in ms (hosted 5 s). */
  tickMs: number;
  /** Buckets averaged (hosted 12: about a minute). */
  buckets: number;
  log: (line: string) => void;
}

/** After this many ticks without a message the counter starts afresh, as an idle counter is shut down. */
const IDLE_TICKS_BEFORE_RESET = 120;

export class EventRate {
  private count = 0;
  private buckets: number[] = [];
  private idleTicks = 0;
  private timer: NodeJS.Timeout;
  private triggered = false;
  private average = 0;

  constructor(private readonly options: EventRateOptions) {
    this.timer = setInterval(() => this.tick(), options.tickMs);
    this.timer.unref();
  }

  add(messages: number): void {
    this.count += messages;
  }

  /** Whether changes are being skipped now. */
  get limited(): boolean {
    return this.triggered;
  }

  state(): { limited: boolean; average: number; counted: number } {
    return { limited: this.triggered, average: this.average, counted: this.count };
  }

  stop(): void {
    clearInterval(this.timer);
  }

  private tick(): void {
    const count = this.count;
    this.count = 0;
    this.idleTicks = count === 0 ? this.idleTicks + 1 : 0;
    if (this.idleTicks >= IDLE_TICKS_BEFORE_RESET && !this.triggered) {
      this.buckets = [];
      this.average = 0;
      return;
    }
    this.buckets = [count, ...this.buckets].slice(0, this.options.buckets);
    const sum = this.buckets.reduce((a, b) => a + b, 0);
    this.average = sum / this.buckets.length / (this.options.tickMs / 1000);
    if (this.triggered) {
      if (this.average < this.options.perSecond) {
        this.triggered = false;
        this.options.log('[realtime] change messages below the project limit again');
      }
    } else if (this.average >= this.options.perSecond) {
      this.triggered = true;
      this.options.log('[realtime] MessagePerSecondRateLimitReached: Too many postgres changes messages per second');
    }
  }
}
