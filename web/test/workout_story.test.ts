import { describe, expect, it } from 'vitest';
import type { RecorderStatus, RideTelemetry, SlotStatus, WorkoutEntry, WorkoutSnapshot } from '../src/api/types';
import { heldWorkout, rideEndAheadKm, rideEndWords, stopReason, trainerGone } from '../src/cockpit/workout_story';

const sweetSpot: WorkoutEntry = {
  id: 'sweet-spot-3x10',
  name: '甜区 3×10',
  duration: 360 + 600 + 180,
  blocks: [
    { name: '热身', seconds: 360, start: 0.5, end: 0.75 },
    { name: '甜区', seconds: 600, start: 0.89, end: 0.89 },
    { name: '恢复', seconds: 180, start: 0.55, end: 0.55 },
  ],
} as WorkoutEntry;

const snapshot = (extra: Partial<WorkoutSnapshot>) =>
  ({
    state: 'running',
    busy: true,
    detail: '',
    mode: 'slope',
    workoutId: 'sweet-spot-3x10',
    workoutName: '甜区 3×10',
    stage: 0,
    stageName: '热身',
    stageDuration: 360,
    stageElapsed: 20,
    stageResults: [null, null, null],
    ...extra,
  }) as WorkoutSnapshot;

describe('the workout held in slope mode', () => {
  it('shows the stage and the time left in it and in the whole workout', () => {
    expect(heldWorkout(snapshot({}), sweetSpot)).toEqual({
      workoutName: '甜区 3×10',
      stageName: '热身',
      stageLeft: 340,
      workoutLeft: 340 + 600 + 180,
    });
    expect(
      heldWorkout(snapshot({ stage: 1, stageName: '甜区', stageDuration: 660, stageElapsed: 60 }), sweetSpot),
    ).toMatchObject({ stageLeft: 600, workoutLeft: 780 });
  });

  it.each<[string, Partial<WorkoutSnapshot>]>([
    ['in ERG it runs, nothing is held', { mode: 'erg' }],
    ['a ride begun in slope mode has started no workout', { stageElapsed: 0 }],
    ['an ended workout holds nothing', { state: 'completed', busy: false }],
    ['another workout’s entry says nothing about it', { workoutId: 'other' }],
  ])('%s', (_name, extra) => {
    expect(heldWorkout(snapshot(extra), sweetSpot)).toBeNull();
  });

  it('of the free workout has no end to count down to', () => {
    const free = { ...sweetSpot, id: 'free-erg', duration: 0, blocks: [] } as WorkoutEntry;
    expect(heldWorkout(snapshot({ workoutId: 'free-erg', stageName: '自由' }), free)).toMatchObject({
      stageLeft: null,
      workoutLeft: null,
    });
  });
});

describe('where the ride ends by itself', () => {
  const status = (t: Partial<RideTelemetry>) =>
    ({
      telemetry: { totalDistanceKm: 1.3, repeatsRoute: true, endDistanceKm: null, ...t },
    }) as unknown as RecorderStatus;
  it.each<[string, Partial<RideTelemetry>, number | null]>([
    ['the lap end a switch to slope set', { endDistanceKm: 1.5 }, 0.2],
    ['ERG laps without end', {}, null],
    ['a route ridden once ends at its end', { repeatsRoute: false }, 0.7],
    ['never behind the rider', { endDistanceKm: 1.2 }, 0],
  ])('%s', (_name, t, km) => {
    const ahead = rideEndAheadKm(status(t), 2);
    if (km === null) expect(ahead).toBeNull();
    else expect(ahead).toBeCloseTo(km, 6);
  });
});

describe('how a workout that ended by itself ended', () => {
  it.each<[string, Partial<WorkoutSnapshot>, RegExp | null]>([
    [
      'the lap end before the workout was through',
      { state: 'completed', busy: false, detail: '到达路线终点' },
      /^已到路线终点，骑行结束。课表「甜区 3×10」未完成（停在「热身」）。$/,
    ],
    [
      'the route end of a ride begun in slope mode',
      { state: 'completed', busy: false, detail: '到达路线终点', stageElapsed: 0 },
      /^已到路线终点，骑行结束。$/,
    ],
    [
      'every stage ridden',
      { state: 'completed', busy: false, detail: '课表已完成', stageResults: ['completed', 'completed', 'completed'] },
      /^课表已完成。$/,
    ],
    ['stopped by the rider', { state: 'stopped', busy: false, detail: '用户退出' }, null],
  ])('%s', (_name, extra, words) => {
    const said = rideEndWords(snapshot(extra));
    if (words === null) expect(said).toBeNull();
    else expect(said).toMatch(words);
    expect(said ?? '').not.toMatch(/课程已完成/);
  });
});

describe('why a workout stopped that the rider did not stop', () => {
  it.each<[string, string, RegExp | null]>([
    ['its trainer fell silent', '骑行台数据中断', /连接中断过.*阻力已释放.*骑行记录继续/],
    ['its trainer came back and was released', '骑行台重连后已释放阻力', /连接中断过.*骑行记录继续/],
    ['its trainer refused a command', '骑行台指令写入失败', /没有接受指令.*骑行记录继续/],
    ['the rider stopped it', '用户退出', null],
  ])('%s', (_name, detail, reason) => {
    const said = stopReason(snapshot({ state: 'stopped', busy: false, detail }));
    if (reason === null) expect(said).toBeNull();
    else expect(said).toMatch(reason);
  });
});

describe('a trainer gone while the workout holds it', () => {
  const trainer = (state: SlotStatus['state']) => ({ state, detail: '' }) as SlotStatus;
  it.each<[string, Partial<WorkoutSnapshot>, SlotStatus | null, boolean]>([
    ['running, link searching', {}, trainer('searching'), true],
    ['release owed, reconnecting', { state: 'release-unconfirmed', busy: false }, trainer('connecting'), true],
    ['release owed, trainer back', { state: 'release-unconfirmed', busy: false }, trainer('ready'), false],
    ['stopped, link searching: nothing is owed', { state: 'stopped', busy: false }, trainer('searching'), false],
    ['no trainer ever', {}, null, false],
  ])('%s', (_name, extra, status, gone) => {
    expect(trainerGone(snapshot(extra), status)).toBe(gone);
  });
});
