import { describe, expect, it } from 'vitest';
import type { LiveState, WorkoutEntry, WorkoutSnapshot } from '../src/api/types';
import { appendSample, emptySeries } from '../src/cockpit/chartSeries';
import {
  clock,
  isFreeErg,
  matchesSearch,
  nextStage,
  stageRemaining,
  stageTargetText,
  stageView,
} from '../src/cockpit/stages';

const sweetSpot: WorkoutEntry = {
  id: 'sweet-spot-3x10',
  name: '甜区 3×10',
  duration: 2880,
  estIf: null,
  estTss: null,
  blocks: [
    { name: '热身', seconds: 360, start: 0.5, end: 0.75 },
    { name: '甜区 1', seconds: 600, start: 0.89, end: 0.89 },
  ],
};

const running = (over: Partial<WorkoutSnapshot> = {}): WorkoutSnapshot => ({
  state: 'running',
  busy: true,
  detail: '',
  duration: 2880,
  elapsed: 100,
  routeId: 'jietaisi',
  stage: 0,
  target: 120,
  release: null,
  appliedGradePct: null,
  mode: 'erg',
  biasPct: 100,
  stageDuration: 360,
  stageElapsed: 100,
  ...over,
});

describe('stages', () => {
  it('gives targets in watts after the bias', () => {
    expect(stageView(sweetSpot.blocks[1], 250, 100)).toMatchObject({ startWatts: 223, endWatts: 223 });
    expect(stageView(sweetSpot.blocks[0], 200, 110)).toMatchObject({ startWatts: 110, endWatts: 165 });
  });

  it('counts the current stage down, never below zero', () => {
    expect(stageRemaining(running())).toBe(260);
    expect(stageRemaining(running({ stageElapsed: 400 }))).toBe(0);
    expect(stageRemaining(running({ stageDuration: undefined }))).toBeNull();
  });

  it('names the next stage, and none after the last', () => {
    expect(nextStage(sweetSpot, running(), 200)?.name).toBe('甜区 1');
    expect(nextStage(sweetSpot, running({ stage: 1 }), 200)).toBeNull();
  });

  it('tells a free ERG workout by its zero duration', () => {
    expect(isFreeErg({ ...sweetSpot, duration: 0 })).toBe(true);
    expect(isFreeErg(sweetSpot)).toBe(false);
    expect(isFreeErg(undefined)).toBe(false);
  });

  it.each([
    [0, '0:00'],
    [65, '1:05'],
    [3725, '1:02:05'],
    [null, '--:--'],
  ])('clock(%j) is %s', (seconds, text) => {
    expect(clock(seconds)).toBe(text);
  });

  it('finds workouts by name or id, ignoring case', () => {
    expect(matchesSearch(sweetSpot, '甜区')).toBe(true);
    expect(matchesSearch(sweetSpot, 'SWEET')).toBe(true);
    expect(matchesSearch(sweetSpot, '阈值')).toBe(false);
    expect(matchesSearch(sweetSpot, '  ')).toBe(true);
  });

  it('writes a ramp and a steady target', () => {
    expect(stageTargetText({ name: '', startWatts: 100, endWatts: 150, seconds: 60 })).toBe('100→150 W');
    expect(stageTargetText({ name: '', startWatts: 178, endWatts: 178, seconds: 60 })).toBe('178 W');
  });
});

describe('chart samples', () => {
  const doc = (timeMs: number, power: number | null = 200): LiveState =>
    ({
      time: timeMs,
      live: { power, power3s: power, powerFresh: power !== null, heartRate: 130, heartFresh: true },
      workout: running(),
    }) as unknown as LiveState;

  it('appends each new document once', () => {
    const series = emptySeries();
    expect(appendSample(series, doc(1_000_000))).toBe(true);
    expect(appendSample(series, doc(1_000_000))).toBe(false);
    expect(appendSample(series, doc(1_000_750))).toBe(true);
    expect(series.time).toEqual([1000, 1000.75]);
    expect(series.target).toEqual([120, 120]);
  });

  it('keeps only the window', () => {
    const series = emptySeries();
    for (let s = 0; s <= 400; s += 1) appendSample(series, doc(s * 1000), 300);
    expect(series.time[0]).toBe(100);
    expect(series.power.length).toBe(series.time.length);
  });

  it('shows stale power as a gap', () => {
    const series = emptySeries();
    appendSample(series, doc(1000, null));
    expect(series.power).toEqual([null]);
  });

  it('starts over when the clock jumps far back', () => {
    const series = emptySeries();
    appendSample(series, doc(10_000_000));
    appendSample(series, doc(1_000));
    expect(series.time).toEqual([1]);
  });
});
