// The page's retried reads and its one notice, shared by the store and the
// state of each view: whether the program answers, the reads still failing
// (failing_reads.ts) and the lasting states told with them, an action's
// message, and `readRetried`, which runs a read the page cannot do without
// until it passes.
import { computed, signal } from '@preact/signals';
import { readUntilOk, type ApiResult } from '../api/client';
import type { FinalFailures } from '../api/retry';
import { failureDismissed, noticeShown, readFailed, readPassed, type FailingReads, type Notice } from './failing_reads';

export type { Notice };

/** null until the first answer or failure. */
export const online = signal<boolean | null>(null);

/** A confirmation goes by itself; an error stays until the rider acts or dismisses it. */
const INFO_NOTICE_MS = 6000;

interface Message {
  notice: Notice;
  /** True once the state shows that the failure told did not happen after all. */
  outdated?: () => boolean;
}

let noticeCount = 0;
let readCount = 0;
let messageTimer: ReturnType<typeof setTimeout> | undefined;
const failingReads = signal<FailingReads>([]);
/** An action's failure or a confirmation: the newer replaces the older. */
const message = signal<Message | null>(null);

/** One short message over the interface: the newest of an action's message and the reads still failing. */
export const notice = computed(() => {
  const shown = message.value;
  return noticeShown(failingReads.value, shown && !shown.outdated?.() ? shown.notice : null, online.value === false);
});

/** Answers the notice's id, by which `clearNotice` can take back this one alone. */
export function showNotice(
  text: string,
  kind: Notice['kind'] = 'error',
  { outdated }: Pick<Message, 'outdated'> = {},
): number {
  noticeCount += 1;
  const id = noticeCount;
  message.value = { notice: { text, kind, id }, outdated };
  clearTimeout(messageTimer);
  if (kind === 'info') messageTimer = setTimeout(() => clearNotice(id), INFO_NOTICE_MS);
  return id;
}

/**
 * A new action makes the last action's message out of date; with `id`, only
 * while that message is the one kept. The reads still failing stay told.
 */
export function clearNotice(id?: number): void {
  if (id !== undefined && message.value?.notice.id !== id) return;
  clearTimeout(messageTimer);
  message.value = null;
}

/** The rider closed the notice `id`: a read's failure shows again once its words change. */
export function dismissNotice(id: number): void {
  if (message.value?.notice.id === id) clearNotice(id);
  else failingReads.value = failureDismissed(failingReads.value, id);
}

// The lasting states told, each under a key of its own among the failing reads.
const lastingKeys = new Map<string, number>();

/**
 * Tells a state of the program that lasts (a file it cannot read) until it
 * passes, as a read still failing is told: `text` while it lasts, null once
 * it has passed.
 */
export function tellWhileItLasts(topic: string, text: string | null): void {
  let key = lastingKeys.get(topic);
  if (key === undefined) {
    readCount += 1;
    key = readCount;
    lastingKeys.set(topic, key);
  }
  if (text === null) {
    failingReads.value = readPassed(failingReads.value, key);
    return;
  }
  const told = readFailed(failingReads.value, key, text, noticeCount + 1);
  if (told === failingReads.value) return;
  noticeCount += 1;
  failingReads.value = told;
}

// Retried reads waiting for their next try: they try at once when the program comes back.
const comebackWaiters = new Set<() => void>();

/** The program came back after an outage: every retried read tries again now. */
export function wakeRetriedReads(): void {
  for (const wake of [...comebackWaiters]) wake();
}

export interface RetriedReadOptions {
  /** Ends the read: a newer one replaced it, or what shows it has closed. */
  signal?: AbortSignal;
  /** Where a dialog tells the failure itself instead of the page's notice. */
  tell?: (message: string, final: boolean) => void;
  untell?: () => void;
  /** Which failed replies end the read (see retry.ts). */
  final?: FinalFailures;
  /**
   * Whether what the read brings shows already (a re-read after an outage, a
   * poll): its failure is then no load failure, and is not told.
   */
  onScreen?: () => boolean;
}

/**
 * Runs a read the page cannot do without until it succeeds (readUntilOk):
 * its failure is kept among the reads still failing, and told while the
 * program answers otherwise, until it succeeds or `signal` ends it, or a
 * failure `final` names ends it. Answers null once ended.
 */
export function readRetried<T>(
  read: (failures: number) => Promise<ApiResult<T>>,
  { signal, tell, untell, final, onScreen }: RetriedReadOptions = {},
): Promise<T | null> {
  readCount += 1;
  const key = readCount;
  const passed = () => (failingReads.value = readPassed(failingReads.value, key));
  const failed = (text: string, isFinal: boolean) => {
    if (isFinal) {
      passed();
      showNotice(text);
    } else {
      failingReads.value = readFailed(failingReads.value, key, text, ++noticeCount);
    }
  };
  return readUntilOk(read, {
    mayTell: () => online.value === true && !(onScreen?.() ?? false),
    tell: tell ?? failed,
    untell: untell ?? passed,
    onWake: (wake) => {
      comebackWaiters.add(wake);
      return () => comebackWaiters.delete(wake);
    },
    signal,
    final,
  });
}

/**
 * Reads until it answers, telling nothing: the state read again after a
 * command, whose own failure is what the rider hears.
 */
export function readQuietly<T>(read: (failures: number) => Promise<ApiResult<T>>): Promise<T | null> {
  const quiet = () => {};
  return readRetried(read, { tell: quiet, untell: quiet });
}
