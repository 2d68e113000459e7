// Whether a failed browser scenario may be the machine's doing, judged from
// the stalls its run saw. A stall of the machine holds back every process
// alike: this test and a beat process outside the program both late at
// once, or the kernel telling that runnable tasks waited for a CPU most of
// the time. A stall only the program shows (its "did not run" lines) is the
// program's own, and one only this test shows is its own synchronous work.
// Only a stall of the machine that overlaps the step that failed earns the
// scenario a second run. Pure: times are wall-clock milliseconds and spans
// are { from, to }.

/** A beat this much later than due means its process did not run. */
export const LATE_MS = 1000;

/**
 * The share of time, from the kernel's CPU pressure ("some" stall time),
 * that tells a starved machine: runnable tasks waited for a CPU nearly all
 * the time, on most of the CPUs that had work. A few busy cores alone stay
 * well below it.
 */
export const PRESSURE_SHARE = 0.9;

const overlaps = (a, b) => a.from < b.to && b.from < a.to;
const seconds = (span) => `${((span.to - span.from) / 1000).toFixed(1)} s`;
const clockTime = (ms) => new Date(ms).toISOString().slice(11, 22);
export const spanText = (span) => `${clockTime(span.from)}–${clockTime(span.to)} UTC`;

/** The spans in which both lists of late spans were late at once. */
function bothLate(first, second) {
  const common = [];
  for (const a of first)
    for (const b of second) {
      const span = { from: Math.max(a.from, b.from), to: Math.min(a.to, b.to) };
      if (span.to > span.from) common.push(span);
    }
  return common;
}

/**
 * The spans of at least LATE_MS in which the CPU pressure stayed at `share`
 * or above, from samples of the kernel's cumulated "some" stall time ({ at,
 * stallUs }, oldest first), each with its mean share.
 */
export function pressureSpans(samples, share = PRESSURE_SHARE) {
  const spans = [];
  let open = null;
  for (let i = 1; i < samples.length; i++) {
    const [a, b] = [samples[i - 1], samples[i]];
    if (b.at <= a.at) continue;
    const pressed = (b.stallUs - a.stallUs) / 1000 / (b.at - a.at) >= share;
    if (pressed && open) open.to = b.at;
    else if (pressed) open = { from: a.at, to: b.at, stallUs: 0 };
    if (pressed) open.stallUs += b.stallUs - a.stallUs;
    if ((!pressed || i === samples.length - 1) && open) {
      if (open.to - open.from >= LATE_MS)
        spans.push({ from: open.from, to: open.to, share: open.stallUs / 1000 / (open.to - open.from) });
      open = null;
    }
  }
  return spans;
}

/**
 * The window of the step that failed: from its start to the failure, and
 * back to the start of a stall the program or the fake BlueZ told within
 * it, which began before it was told.
 */
export function stepWindow(step, failedAt, evidence) {
  let from = step.from;
  for (const span of [...evidence.program, ...evidence.fakeSilent])
    if (span.to >= step.from && span.to <= failedAt) from = Math.min(from, span.from);
  return { from, to: failedAt };
}

/**
 * Repeat or fail, and why, for a scenario that failed at `failedAt` in
 * `step` ({ what, from }), given what its run saw:
 *   testLate     spans in which this test process did not run,
 *   outsideLate  spans in which the beat process outside the program did
 *                not run (null when none ran),
 *   pressure     samples of the kernel's CPU stall time (null when the
 *                kernel gives none),
 *   program      the program's own stalls ({ from, to, what }),
 *   fakeSilent   spans in which the fake BlueZ did not run.
 * Answers { repeat, cause }, the cause in words naming the evidence, its
 * window and the step.
 */
export function judgeFailure(step, failedAt, evidence) {
  const window = stepWindow(step, failedAt, evidence);
  const where = `step "${step.what}" (${spanText(window)})`;
  const inStep = (spans) => spans.filter((span) => overlaps(span, window));

  const together = evidence.outsideLate ? bothLate(evidence.testLate, evidence.outsideLate) : [];
  const pressed = evidence.pressure ? pressureSpans(evidence.pressure) : [];
  const machine = [
    ...inStep(together).map((span) => `this test and a process outside the program both did not run ${spanText(span)}`),
    ...inStep(pressed).map(
      (span) =>
        `tasks waited for a CPU ${Math.round(span.share * 100)} % of ${spanText(span)} (the kernel's CPU pressure)`,
    ),
  ];
  if (machine.length > 0) return { repeat: true, cause: `the machine stalled during ${where}: ${machine.join('; ')}` };

  const seen = [
    ...inStep(evidence.program).map(
      (span) => `the program alone did not run ${spanText(span)} (${seconds(span)}, "${span.what}"): its own fault`,
    ),
    ...inStep(evidence.testLate).map(
      (span) => `this test alone did not run ${spanText(span)} (${seconds(span)}): its own work`,
    ),
    ...inStep(evidence.outsideLate ?? []).map(
      (span) => `only the beat process outside the program was late ${spanText(span)} (${seconds(span)})`,
    ),
    ...inStep(evidence.fakeSilent).map(
      (span) => `only the fake BlueZ did not run ${spanText(span)} (${seconds(span)})`,
    ),
  ];
  const elsewhere = [...together, ...pressed].filter((span) => !overlaps(span, window));
  if (elsewhere.length > 0)
    seen.push(`the machine stalled only outside the step: ${elsewhere.map(spanText).join(', ')}`);
  const missing = [
    ...(evidence.outsideLate ? [] : ['no beat process ran outside the program']),
    ...(evidence.pressure ? [] : ['the kernel gives no CPU pressure']),
  ];
  const told = seen.length > 0 ? seen.join('; ') : 'no stall at all';
  return {
    repeat: false,
    cause: `no stall of the machine in ${where}: ${told}${missing.length > 0 ? ` (${missing.join('; ')})` : ''}`,
  };
}
