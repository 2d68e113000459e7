// The stall rule of the browser tests as a plain function: which failures
// earn a second run (a stall of the machine in the step that failed) and
// which are faults (a stall only the program or only this test shows, or a
// machine stall elsewhere in the run), and the words that say why.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { judgeFailure, pressureSpans } from './stall_rule.mjs';

// A run whose step "trainer ready" went from 100 s to 130 s, when it failed.
const S = 1000;
const STEP = { what: 'trainer ready', from: 100 * S };
const FAILED_AT = 130 * S;
const span = (from, to) => ({ from: from * S, to: to * S });

/** CPU stall samples every second from 90 s to 140 s, at `share` from `from` to `to` and 5 % elsewhere. */
function pressure(from, to, share) {
  const samples = [];
  let stallUs = 0;
  for (let at = 90; at <= 140; at++) {
    samples.push({ at: at * S, stallUs });
    stallUs += (at >= from && at < to ? share : 0.05) * 1_000_000;
  }
  return samples;
}

const QUIET = { testLate: [], outsideLate: [], pressure: pressure(0, 0, 0), program: [], fakeSilent: [] };

const CASES = [
  {
    name: 'this test and the outside beat late together in the step',
    evidence: { testLate: [span(110, 114)], outsideLate: [span(111, 115)] },
    repeat: true,
    cause: /machine stalled during step "trainer ready".*both did not run 00:01:51\.00–00:01:54\.00/,
  },
  {
    name: 'the CPU pressure high in the step',
    evidence: { pressure: pressure(118, 123, 0.97) },
    repeat: true,
    cause: /tasks waited for a CPU 97 % of 00:01:58\.00–00:02:03\.00 UTC \(the kernel's CPU pressure\)/,
  },
  {
    name: 'a machine stall that began before the step and went on into it',
    evidence: { testLate: [span(95, 102)], outsideLate: [span(96, 103)] },
    repeat: true,
    cause: /machine stalled/,
  },
  {
    name: 'a stall the program told in the step reaches back to its start, where the machine stalled',
    evidence: {
      program: [{ ...span(92, 104), what: 'The program did not run' }],
      testLate: [span(93, 96)],
      outsideLate: [span(93, 96)],
    },
    repeat: true,
    cause: /during step "trainer ready" \(00:01:32\.00–00:02:10\.00 UTC\)/,
  },
  {
    name: 'the program alone stalled: its own fault',
    evidence: { program: [{ ...span(115, 120), what: 'Workout stopped: the program itself did not run' }] },
    repeat: false,
    cause:
      /no stall of the machine.*the program alone did not run .* \(5\.0 s, "Workout stopped: the program itself did not run"\): its own fault/,
  },
  {
    name: 'the program and the test late, the outside beat on time',
    evidence: {
      program: [{ ...span(115, 120), what: 'The program did not run' }],
      testLate: [span(115, 118)],
    },
    repeat: false,
    cause: /the program alone did not run.*this test alone did not run/,
  },
  {
    name: 'only this test late: its own synchronous work',
    evidence: { testLate: [span(120, 122)] },
    repeat: false,
    cause: /this test alone did not run 00:02:00\.00–00:02:02\.00 UTC \(2\.0 s\): its own work/,
  },
  { name: 'only the outside beat late', evidence: { outsideLate: [span(120, 122)] }, repeat: false },
  {
    name: 'only the fake BlueZ silent',
    evidence: { fakeSilent: [span(120, 125)] },
    repeat: false,
    cause: /only the fake BlueZ did not run/,
  },
  {
    name: 'a machine stall before the step, not in it',
    evidence: { testLate: [span(50, 60)], outsideLate: [span(50, 60)], pressure: pressure(92, 97, 1) },
    repeat: false,
    cause: /the machine stalled only outside the step: 00:00:50\.00–00:01:00\.00 UTC, 00:01:32\.00–00:01:37\.00 UTC/,
  },
  {
    name: 'the two beats late at different times in the step',
    evidence: { testLate: [span(105, 107)], outsideLate: [span(120, 122)] },
    repeat: false,
  },
  {
    name: 'CPU pressure moderate, as a few busy cores make it',
    evidence: { pressure: pressure(100, 130, 0.6) },
    repeat: false,
  },
  { name: 'no stall at all', evidence: {}, repeat: false, cause: /no stall at all$/ },
  {
    name: 'no outside beat and no CPU pressure to tell the machine by',
    evidence: { testLate: [span(110, 114)], outsideLate: null, pressure: null },
    repeat: false,
    cause: /\(no beat process ran outside the program; the kernel gives no CPU pressure\)/,
  },
];

test('a failure is run again only when the machine stalled in the step that failed', () => {
  for (const { name, evidence, repeat, cause } of CASES) {
    const verdict = judgeFailure(STEP, FAILED_AT, { ...QUIET, ...evidence });
    assert.equal(verdict.repeat, repeat, `${name}: ${verdict.cause}`);
    if (cause) assert.match(verdict.cause, cause, name);
  }
});

test('the CPU pressure tells a stall only when it stays high for a second or more', () => {
  const sample = (at, stallUs) => ({ at, stallUs });
  assert.deepEqual(pressureSpans([sample(0, 0), sample(500, 500_000), sample(1000, 550_000)]), []);
  assert.deepEqual(
    pressureSpans([sample(0, 0), sample(600, 600_000), sample(1200, 1_170_000), sample(1800, 1_200_000)]),
    [{ from: 0, to: 1200, share: 0.975 }],
  );
  // A gap in the samples (this test held back) counts by the stall time it cumulated.
  assert.deepEqual(pressureSpans([sample(0, 0), sample(4000, 3_800_000)]), [{ from: 0, to: 4000, share: 0.95 }]);
});
