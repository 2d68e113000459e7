// The one rule for a command the page sends (a button's request, tried
// once): when its answer is lost (no answer in time, the connection gone) or
// a 5xx says the program failed after it may have acted, the command may
// have been carried out all the same. The state is then read again before a
// failure is told, and none is told when it shows the change in force. A
// command whose answer was lost may still be under way when the program
// answers again (it froze, or a read overtook the command), so the state is
// watched for as long as the command's own deadline from then. Free of
// fetch and DOM: the caller hands in the request, the re-read and what
// proves the change.
import type { ApiResult, RouteRule } from './client';

/**
 * A failed reply after which the command may have been carried out all the
 * same: no answer came, or the program failed after it may have acted. A
 * refusal (4xx) was not carried out.
 */
export const mayHaveLanded = (status: number | null): boolean => status === null || status >= 500;

/** How long a command with no deadline of its own may still land once the program answers again. */
const SETTLE_WITHOUT_DEADLINE_MS = 5000;
/** The gap between the reads that watch for a lost command's change. */
export const SETTLE_READ_GAP_MS = 500;

export interface CommandCheck<T, S> {
  /** The command's route: its deadline is how long a lost command may still land. */
  rule: RouteRule;
  /** Reads the state again until it answers; null once that read was given up. */
  reread: () => Promise<S | null>;
  /** Whether the state shows the command's change in force. */
  inForce: (state: S) => boolean;
  /** The answer the command would have given, from a state that shows it in force. */
  answer: (state: S) => T;
}

/** A command's answer, or its failure with the state last read after it (null when none was). */
export type CommandReply<T, S> =
  { ok: true; value: T } | { ok: false; status: number | null; message: string; state: S | null };

/** Sends a command once and answers as the rule above says. */
export async function sendCommand<T, S>(
  send: () => Promise<ApiResult<T>>,
  check: CommandCheck<T, S>,
): Promise<CommandReply<T, S>> {
  const reply = await send();
  if (reply.ok) return reply;
  const failed = (state: S | null) => ({ ok: false as const, status: reply.status, message: reply.message, state });
  if (!mayHaveLanded(reply.status)) return failed(null);
  // A 5xx is the program's last word on the command; a lost answer may still land.
  const settleMs = reply.status === null ? (check.rule.timeoutMs ?? SETTLE_WITHOUT_DEADLINE_MS) : 0;
  let settled: AbortSignal | null = null;
  for (;;) {
    const state = await check.reread();
    if (state === null) return failed(null);
    if (check.inForce(state)) return { ok: true, value: check.answer(state) };
    // Measured as the command's deadline is, from the program's first answer.
    settled ??= AbortSignal.timeout(settleMs);
    if (settleMs === 0 || settled.aborted) return failed(state);
    await new Promise((done) => setTimeout(done, SETTLE_READ_GAP_MS));
  }
}
