import { describe, expect, it } from 'vitest';
import type { RecorderStatus, RideTelemetry, SlotStatus, WorkoutEntry, WorkoutSnapshot } from '../src/api/types';
import {
  endedAtRouteEnd,
  heldWorkout,
  rideEndAheadKm,
  rideEndWords,
  slopeSwitchEnd,
  stopReason,
  trainerGone,
} from '../src/cockpit/workout_story';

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

describe('where a switch to slope would end the ride', () => {
  const status = (t: Partial<RideTelemetry>) =>
    ({
      telemetry: { totalDistanceKm: 1.3, repeatsRoute: true, endDistanceKm: null, speedKmh: 30, ...t },
    }) as unknown as RecorderStatus;
  it.each<[string, Partial<RideTelemetry>, { endKm: number; km: number; seconds: number } | null]>([
    ['the end of the lap the rider is on', {}, { endKm: 1.6, km: 0.3, seconds: 36 }],
    [
      'the next lap when the end is under half a metre away',
      { totalDistanceKm: 1.5998 },
      { endKm: 2, km: 0.4002, seconds: 48.024 },
    ],
    // 8.3 m a second at 30 km/h: the lap end is behind the rider before the answer reaches the program.
    [
      'the next lap when the rider passes the end within the second',
      { totalDistanceKm: 1.597 },
      { endKm: 2, km: 0.403, seconds: 48.36 },
    ],
    ['the next lap just after the lap end', { totalDistanceKm: 1.601 }, { endKm: 2, km: 0.399, seconds: 47.88 }],
    [
      'this lap when its end is more than a second away',
      { totalDistanceKm: 1.59 },
      { endKm: 1.6, km: 0.01, seconds: 1.2 },
    ],
    [
      'the end of a route ridden once',
      { repeatsRoute: false, totalDistanceKm: 0.1 },
      { endKm: 0.4, km: 0.3, seconds: 36 },
    ],
    ['nothing to tell while the rider stands still', { speedKmh: 0 }, null],
  ])('%s', (_name, t, end) => {
    const said = slopeSwitchEnd(status(t), 0.4);
    if (end === null) return expect(said).toBeNull();
    expect(said?.endKm).toBeCloseTo(end.endKm, 9);
    expect(said?.km).toBeCloseTo(end.km, 6);
    expect(said?.seconds).toBeCloseTo(end.seconds, 3);
  });
});

// The words come from the typed end reason alone: the status line by then
// may say anything, as when the trainer confirmed the lap end's release only
// after reconnecting.
describe('how a workout that ended by itself ended', () => {
  const ended = { state: 'completed', busy: false } as const;
  it.each<[string, Partial<WorkoutSnapshot>, RegExp | null]>([
    [
      'the lap end before the workout was through',
      { ...ended, endReason: 'route-end', detail: '到达路线终点' },
      /^已到路线终点，骑行结束。课表「甜区 3×10」未完成（停在「热身」）。$/,
    ],
    [
      'the lap end whose release the trainer confirmed after reconnecting',
      { ...ended, endReason: 'route-end', detail: '骑行台重连后已释放阻力' },
      /^已到路线终点，骑行结束。课表「甜区 3×10」未完成/,
    ],
    [
      'the lap end whose release the rider retried',
      { state: 'stopped', busy: false, endReason: 'route-end', detail: '用户退出' },
      /^已到路线终点，骑行结束。/,
    ],
    [
      'the route end of a ride begun in slope mode',
      { ...ended, endReason: 'route-end', stageElapsed: 0 },
      /^已到路线终点，骑行结束。$/,
    ],
    [
      'every stage ridden',
      { ...ended, endReason: 'workout-done', stageResults: ['completed', 'completed', 'completed'] },
      /^课表已完成。$/,
    ],
    ['the lap end while its release is still owed', { state: 'release-unconfirmed', endReason: 'route-end' }, null],
    ['stopped by the rider', { state: 'stopped', busy: false, endReason: 'rider', detail: '用户退出' }, null],
    ['a server that names no reason', { ...ended, detail: '到达路线终点' }, null],
  ])('%s', (_name, extra, words) => {
    const said = rideEndWords(snapshot(extra));
    if (words === null) expect(said).toBeNull();
    else expect(said).toMatch(words);
    expect(endedAtRouteEnd(snapshot(extra))).toBe(words !== null && /路线终点/.test(words.source));
  });
});

describe('why a workout stopped that the rider did not stop', () => {
  const stopped = { state: 'stopped', busy: false } as const;
  it.each<[string, Partial<WorkoutSnapshot>, RegExp | null]>([
    ['its trainer fell silent', { ...stopped, endReason: 'trainer-lost' }, /连接中断过.*阻力已释放.*骑行没有结束/],
    [
      'its trainer came back and was released',
      { ...stopped, endReason: 'trainer-lost', detail: '骑行台重连后已释放阻力' },
      /连接中断过.*骑行没有结束/,
    ],
    [
      'its trainer refused a command',
      { ...stopped, endReason: 'trainer-refused', detail: '用户退出' },
      /没有接受指令.*骑行没有结束/,
    ],
    [
      'the program itself did not run, told in its own words',
      { ...stopped, endReason: 'program-stalled', stalledSeconds: 23, detail: '骑行台数据中断' },
      /^程序有 23 秒没有运行（电脑休眠或过忙），收不到骑行台数据，为安全起见训练已停止，阻力已释放。这次骑行没有结束/,
    ],
    ['a stall of unknown length', { ...stopped, endReason: 'program-stalled' }, /^程序有一段时间没有运行/],
    [
      'a start whose safety marker the disk did not take names the folder',
      { state: 'failed', busy: false, endReason: 'hold-marker-unwritten', dataFolder: '/home/r/torvi' },
      /^数据文件夹 \/home\/r\/torvi 没能及时写入骑行台的安全标记，为安全起见没有向骑行台下发阻力，训练没有开始。请检查/,
    ],
    ['its release is still owed', { state: 'release-unconfirmed', busy: false, endReason: 'trainer-lost' }, null],
    ['the rider stopped it', { ...stopped, endReason: 'rider', detail: '骑行台数据中断' }, null],
  ])('%s', (_name, extra, reason) => {
    const said = stopReason(snapshot(extra));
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
