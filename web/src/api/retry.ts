// How the page reads again what it could not read: a read that fails (no
// answer in time, the program away, an error reply) is tried again after a
// wait that doubles up to a ceiling, until it succeeds; a late answer is
// never final. A read the program passes on to an outside service stops at a
// refusal instead. Pure bookkeeping, no timers and no fetch: the loop that
// runs a read with it is `readUntilOk` in client.ts.

/** The wait before the first retry and the ceiling it doubles up to. */
export const RETRY_FIRST_MS = 500;
export const RETRY_CEILING_MS = 8000;

/** The wait after `failures` failures in a row (1 after the first). */
export function retryDelayMs(failures: number): number {
  const doublings = Math.max(0, Math.floor(failures) - 1);
  // Capped before the power grows past what a number holds exactly.
  return Math.min(RETRY_CEILING_MS, RETRY_FIRST_MS * 2 ** Math.min(doublings, 16));
}

/**
 * A read's time-out on its try after `failures` failures: an answer that
 * came too late once is given longer the next time, up to eight times as
 * long, so that a program slowed down by a busy machine is read in the end.
 */
export function retryTimeoutMs(baseMs: number, failures: number): number {
  return baseMs * 2 ** Math.min(Math.max(0, Math.floor(failures)), 3);
}

/**
 * Which failed replies end a read for good. A read of the program's own
 * state passes in the end, so none does ('none'). A read the program passes
 * on to an outside service (Strava) must not press that service: a definite
 * refusal, any 4xx (authorization gone, access refused, too many requests),
 * only repeats when asked again and is final ('refusals'); no answer, the
 * program away and a 5xx may still pass.
 */
export type FinalFailures = 'none' | 'refusals';

/** `status` is the failed reply's HTTP status, null when no reply came. */
export function isFinalFailure(status: number | null, final: FinalFailures): boolean {
  return final === 'refusals' && status !== null && status >= 400 && status < 500;
}

/**
 * One read's run of failures: when to try again, and whether the rider is
 * told. A failure is told when it may be (the program answers otherwise:
 * while it is away, the page already says so and every read fails alike)
 * and its words differ from those last told in the run; whoever hears it
 * keeps it until the read passes. Once the read succeeds, a failure that
 * was told is taken back.
 */
export class RetryRun {
  private failures = 0;
  /** The words last told in this run; null while none were. */
  private told: string | null = null;

  failed(mayTell: boolean, words: string): { delayMs: number; tell: boolean } {
    this.failures += 1;
    const tell = mayTell && words !== this.told;
    if (tell) this.told = words;
    return { delayMs: retryDelayMs(this.failures), tell };
  }

  /** The read succeeded or is no longer wanted: true when a told failure must now be taken back. */
  ended(): boolean {
    const untell = this.told !== null;
    this.failures = 0;
    this.told = null;
    return untell;
  }
}
