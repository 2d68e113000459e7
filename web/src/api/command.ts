// The one rule for a command the page sends (a button's request, tried
// once). Each command bears an id of the page's making, and every answer of
// the program lists the ids of the commands it carried out, as they stood
// before it read the state that answer gives: a command whose id an answer
// lists shows its change in that answer's state, and a change made by time
// or by someone else is never taken for the command's own. When a command's
// answer is lost (no answer in time, the connection gone), the state is read
// again for as long as the program is away, and then watched for as long as
// the command's own deadline, as the command may still be under way: it
// landed once its id is listed, and failed if it is not by then. The
// program's own answer is its last word: a refusal, or a failure that
// carried nothing out, is told at once; a failure after which it may have
// acted is told with the state read again. Free of fetch and DOM: the caller
// hands in the request and the re-read.
import type { ApiResult, CommandSend, NamedFate, RouteRule, Served } from './client';

/** A new command's id: 16 hexadecimal digits from the browser's random source. */
export function newCommandId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

/**
 * What a failed reply says of its command: its answer was lost, or the
 * program named its fate, or it carried nothing out (a refusal, or a failure
 * before anything changed).
 */
export type CommandFate = 'lost' | NamedFate | 'not-carried-out';

export function commandFate(reply: Extract<ApiResult<unknown>, { ok: false }>): CommandFate {
  if (reply.status === null) return 'lost';
  return reply.fate ?? 'not-carried-out';
}

/** Whether a command that failed so may still land: the state is watched for its id. */
export const mayStillLand = (fate: CommandFate): boolean => fate === 'lost' || fate === 'under-way';

/** How long a command with no deadline of its own may still land once the program answers again. */
const SETTLE_WITHOUT_DEADLINE_MS = 5000;
/** The gap between the reads that watch for a lost command's id. */
export const SETTLE_READ_GAP_MS = 500;

export interface CommandCheck<T, S> {
  /** The command's route: its deadline is how long a lost command may still land. */
  rule: RouteRule;
  /** Reads the state again until it answers, with the ids carried out; null once that read was given up. */
  reread: () => Promise<Served<S> | null>;
  /** The answer the command would have given, from a state that shows it carried out. */
  answer: (state: S) => T;
}

/**
 * A command's answer, or its failure: its id, its fate, and the state last
 * read after it (null when none was).
 */
export type CommandReply<T, S> =
  | { ok: true; value: T }
  | { ok: false; id: string; status: number | null; message: string; fate: CommandFate; state: S | null };

/**
 * Sends a command once, under `id` (a new one unless the command is sent
 * again under its own), and answers as the rule above says.
 */
export async function sendCommand<T, S>(
  send: CommandSend<T>,
  check: CommandCheck<T, S>,
  id: string = newCommandId(),
): Promise<CommandReply<T, S>> {
  const reply = await send(id);
  if (reply.ok) return { ok: true, value: reply.value };
  const fate = commandFate(reply);
  const failed = (state: S | null) => ({
    ok: false as const,
    id,
    status: reply.status,
    message: reply.message,
    fate,
    state,
  });
  if (fate === 'not-carried-out') return failed(null);
  if (fate === 'may-have-acted') return failed((await check.reread())?.value ?? null);
  const settleMs = check.rule.timeoutMs ?? SETTLE_WITHOUT_DEADLINE_MS;
  let settled: AbortSignal | null = null;
  for (;;) {
    const state = await check.reread();
    if (state === null) return failed(null);
    // Sent again after it was carried out: any state read since shows it.
    if (fate === 'carried-out' || state.carriedOut.includes(id)) return { ok: true, value: check.answer(state.value) };
    // Measured as the command's deadline is, from the program's first answer.
    settled ??= AbortSignal.timeout(settleMs);
    if (settled.aborted) return failed(state.value);
    await new Promise((done) => setTimeout(done, SETTLE_READ_GAP_MS));
  }
}
