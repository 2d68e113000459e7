// The reads still failing, and the page's one notice told from them. A read
// that fails keeps its words here until it passes, so that a failure is told
// for as long as it lasts, whatever else came and went over the notice
// meanwhile. Pure bookkeeping, no signals and no timers: reads.ts keeps the
// state and runs the reads.

export interface Notice {
  text: string;
  kind: 'error' | 'info';
  /** One count over every notice the page tells: the higher, the newer. */
  id: number;
  /** A read that failed and is being tried again: the notice goes by itself once it succeeds. */
  retrying?: boolean;
}

export interface FailingRead {
  /** Which read: each retried read has a key of its own. */
  key: number;
  text: string;
  /** When these words were first told, on the notices' count. */
  since: number;
  /** The rider closed the notice of this failure: it shows again once its words change. */
  dismissed: boolean;
}

/** The reads still failing, the newest failure first. */
export type FailingReads = readonly FailingRead[];

/**
 * A read failed with `text`; `since` is the next count of the notices. The
 * same words again change nothing (a failure that lasts is not newer for
 * it, and stays dismissed); new words are a new failure, told first.
 */
export function readFailed(reads: FailingReads, key: number, text: string, since: number): FailingReads {
  if (reads.some((read) => read.key === key && read.text === text)) return reads;
  return [{ key, text, since, dismissed: false }, ...reads.filter((read) => read.key !== key)];
}

/** A read passed, or is no longer wanted: its own words go, the others' stay. */
export function readPassed(reads: FailingReads, key: number): FailingReads {
  return reads.some((read) => read.key === key) ? reads.filter((read) => read.key !== key) : reads;
}

/** The rider closed the notice that told the failure counted `since`. */
export function failureDismissed(reads: FailingReads, since: number): FailingReads {
  return reads.map((read) => (read.since === since ? { ...read, dismissed: true } : read));
}

/**
 * What the notice tells: the newer of `message` (an action's failure or a
 * confirmation) and the newest read still failing that the rider has not
 * dismissed. While the program is away the page says so itself and every
 * read fails alike, so no read's failure is told then.
 */
export function noticeShown(reads: FailingReads, message: Notice | null, programAway: boolean): Notice | null {
  const failing = programAway ? undefined : reads.find((read) => !read.dismissed);
  if (!failing || (message && message.id > failing.since)) return message;
  return { text: failing.text, kind: 'error', id: failing.since, retrying: true };
}
