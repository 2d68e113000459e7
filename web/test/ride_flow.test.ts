import { describe, expect, it } from 'vitest';
import type {
  FinishChoice,
  InterruptedRide,
  LiveState,
  RecorderStatus,
  RecordingState,
  StravaStatus,
  WorkoutRequest,
  WorkoutSnapshot,
} from '../src/api/types';
import { minuteSplits, timeSplits } from '../src/cockpit/chartSeries';
import { workoutStateLabel } from '../src/cockpit/figures';
import {
  adjustmentOutlived,
  canEndRide,
  finishFailureText,
  saveOffer,
  startPlan,
  stopLeftRideOpen,
} from '../src/cockpit/ride_flow';
import { stravaStatus } from './strava-fixtures';

const recorder = (state: RecordingState, extra: Partial<RecorderStatus> = {}) =>
  ({ sessionId: 'session-a', state, armed: false, activeSeconds: 0, startedAt: null, ...extra }) as RecorderStatus;

const snapshot = (extra: Partial<WorkoutSnapshot>) =>
  ({ state: 'idle', busy: false, detail: '准备就绪 · 连接骑行台后可开始', ...extra }) as WorkoutSnapshot;

describe('the finish dialog offers Strava first only when it can take the ride', () => {
  it.each<[string, boolean, StravaStatus | null, boolean, 'upload' | 'local', RegExp | null]>([
    [
      'connected with the upload scope',
      true,
      stravaStatus({ connected: true, canUpload: true }),
      false,
      'upload',
      null,
    ],
    ['never connected', true, stravaStatus(), false, 'local', /尚未连接 Strava/],
    ['connected without the upload scope', true, stravaStatus({ connected: true }), false, 'local', /未授权上传/],
    ['a scope kept after the connection ended', true, stravaStatus({ canUpload: true }), false, 'local', /尚未连接/],
    ['an authorization Strava refused', true, stravaStatus({ needsAuthorization: true }), false, 'local', /授权已失效/],
    ['status still being read', true, null, false, 'local', /正在读取/],
    ['status unreadable', true, null, true, 'local', /无法读取/],
    ['a replay ride', false, stravaStatus({ connected: true, canUpload: true }), false, 'local', null],
  ])('%s', (_name, offered, status, failed, primary, blocked) => {
    const offer = saveOffer(offered, status, failed);
    expect(offer.primary).toBe(primary);
    if (blocked === null) expect(offer.uploadBlocked).toBeNull();
    else expect(offer.uploadBlocked).toMatch(blocked);
  });
});

describe('a save choice that failed', () => {
  const restored = { sessionId: 'session-a', parked: true, waiting: false } as InterruptedRide;
  const lost = { status: null, message: '无法结束记录。' };
  type After = { recording: RecorderStatus; interruptedRide: InterruptedRide | null };
  const waiting: After = { recording: recorder('pending_save'), interruptedRide: null };
  it.each<[string, FinishChoice, { status: number | null; message: string }, After | null, RegExp]>([
    [
      'answer lost, the program restarted with the ride',
      'local',
      lost,
      { ...waiting, interruptedRide: restored },
      /^这次骑行没有保存：程序在保存完成前重新启动了。骑行仍保留在本机，请重新选择。$/,
    ],
    [
      'a discard whose answer was lost across a restart',
      'discard',
      lost,
      { ...waiting, interruptedRide: restored },
      /^这次骑行没有丢弃：程序在丢弃完成前重新启动了/,
    ],
    ['answer lost, no restart', 'upload', lost, waiting, /^这次骑行没有保存：没有收到程序的回答。/],
    [
      'answer lost, another ride restored',
      'local',
      lost,
      { ...waiting, interruptedRide: { ...restored, sessionId: 'session-b' } },
      /没有收到程序的回答/,
    ],
    [
      'a refusal says its reason',
      'local',
      { status: 503, message: '正在写入骑行记录文件，请稍后再试。' },
      waiting,
      /^正在写入/,
    ],
    [
      'answer lost, the ride no longer waiting',
      'local',
      lost,
      { ...waiting, recording: recorder('finished') },
      /^无法结束记录。$/,
    ],
    ['answer lost, no state read', 'local', lost, null, /^无法结束记录。$/],
  ])('%s', (_name, choice, failure, after, words) => {
    expect(finishFailureText(choice, failure, after)).toMatch(words);
  });
});

describe('a start', () => {
  it.each<[string, RecorderStatus, WorkoutSnapshot | null, string]>([
    ['on a fresh session starts', recorder('idle'), snapshot({}), 'start'],
    [
      'after a saved ride makes the new session first',
      recorder('finished'),
      snapshot({ state: 'stopped' }),
      'new-session-first',
    ],
    ['while a ride waits to be saved is refused', recorder('pending_save'), snapshot({ state: 'stopped' }), 'refused'],
    ['while a workout runs is refused', recorder('recording'), snapshot({ state: 'running', busy: true }), 'refused'],
    [
      'with the release unconfirmed is refused',
      recorder('recording'),
      snapshot({ state: 'release-unconfirmed' }),
      'refused',
    ],
  ])('%s', (_name, status, workout, kind) => {
    expect(startPlan(status, workout).kind).toBe(kind);
  });

  it('says the real reason, never the server’s catch-all', () => {
    const plan = startPlan(recorder('pending_save'), null);
    expect(plan).toEqual({ kind: 'refused', reason: '请先保存或丢弃上一次骑行。' });
  });

  it('with the release owed to an absent trainer asks for no retry that cannot work', () => {
    const owed = snapshot({ state: 'release-unconfirmed' });
    expect(startPlan(recorder('recording'), owed, true)).toMatchObject({ reason: /重试释放阻力/ });
    const absent = startPlan(recorder('recording'), owed, false);
    expect(absent.kind === 'refused' && absent.reason).toMatch(/^骑行台重连后会先释放阻力/);
    expect(absent.kind === 'refused' && absent.reason).not.toMatch(/重试/);
  });
});

describe('ending a ride', () => {
  it.each<[string, RecorderStatus, WorkoutSnapshot | null, boolean]>([
    ['recording without a workout', recorder('recording'), snapshot({}), true],
    ['armed, waiting for the first stroke', recorder('idle', { armed: true }), null, true],
    ['during a workout', recorder('recording'), snapshot({ state: 'running', busy: true }), false],
    ['with the release unconfirmed', recorder('recording'), snapshot({ state: 'release-unconfirmed' }), false],
    ['nothing recorded yet', recorder('idle'), null, false],
    ['already waiting to be saved', recorder('pending_save', { armed: true }), null, false],
  ])('%s', (_name, status, workout, allowed) => {
    expect(canEndRide(status, workout)).toBe(allowed);
  });
});

describe('the idle workout line', () => {
  it('says what to press once the trainer is ready', () => {
    expect(workoutStateLabel(snapshot({}), '开始训练')).toBe('准备就绪 · 点「开始训练」开始');
    expect(workoutStateLabel(snapshot({}), null)).toBe('等待连接骑行台');
    expect(workoutStateLabel(snapshot({ state: 'running', busy: true }), '开始训练')).toBe('训练进行中');
  });

  it('says a workout held on the road is not the one running', () => {
    expect(workoutStateLabel(snapshot({ state: 'running', busy: true, mode: 'slope' }))).toBe('坡度模拟进行中');
  });

  it('says a route end is no finished workout, from the end reason alone', () => {
    const ended = (extra: Partial<WorkoutSnapshot>) => workoutStateLabel(snapshot({ busy: false, ...extra }));
    expect(ended({ state: 'completed', endReason: 'route-end' })).toBe('已到路线终点');
    expect(ended({ state: 'completed', endReason: 'route-end', detail: '骑行台重连后已释放阻力' })).toBe(
      '已到路线终点',
    );
    expect(ended({ state: 'stopped', endReason: 'route-end', detail: '用户退出' })).toBe('已到路线终点');
    expect(ended({ state: 'completed', endReason: 'workout-done', detail: '到达路线终点' })).toBe('课表已完成');
  });
});

describe('a workout command that failed', () => {
  const doc = (workout: WorkoutSnapshot, status = recorder('recording')) =>
    ({ workout, recording: status }) as LiveState;
  it.each<[string, LiveState, boolean]>([
    [
      'after the workout stopped by itself left the ride open',
      doc(snapshot({ state: 'stopped', endReason: 'program-stalled' }), recorder('recording', { armed: true })),
      true,
    ],
    ['with the workout still running', doc(snapshot({ state: 'running', busy: true })), false],
    [
      'with the release owed, which a stop retries',
      doc(snapshot({ state: 'release-unconfirmed' }), recorder('recording', { armed: true })),
      false,
    ],
    ['with the ride ended', doc(snapshot({ state: 'stopped' }), recorder('pending_save')), false],
  ])('■ %s left the ride open: %s', (_name, state, open) => {
    expect(stopLeftRideOpen(state)).toBe(open);
  });

  const ended = snapshot({ state: 'stopped', endReason: 'program-stalled' });
  const running = snapshot({ state: 'running', busy: true });
  it.each<[string, WorkoutRequest, WorkoutSnapshot, boolean]>([
    ['下一阶段 of a workout the stall has stopped', { action: 'skip' }, ended, true],
    ['+5% of a workout still running', { action: 'bias', delta_pct: 5 }, running, false],
    // A start or a stop is about the ride, not the workout's stage: its failure is told.
    ['a start that found nothing running', { action: 'start', mode: 'erg' }, ended, false],
    ['■ after the stall stopped the workout', { action: 'stop' }, ended, false],
  ])('%s has nothing left to tell: %s', (_name, request, workout, outlived) => {
    expect(adjustmentOutlived(request, workout)).toBe(outlived);
  });
});

describe('time labels of the live chart', () => {
  const labels = (splits: number[]) => splits.map((t) => Math.floor(t / 60));
  it.each([
    ['a phone-wide five minutes', 300, 300],
    ['a desktop-wide five minutes', 300, 640],
    ['a narrow chart', 300, 120],
    ['an hour', 3600, 640],
  ])('%s: whole minutes, never the same label twice', (_name, span, width) => {
    const start = 1_765_500_017;
    const splits = minuteSplits(start, start + span, width);
    expect(splits.length).toBeGreaterThan(0);
    expect(splits.every((t) => t % 60 === 0 && t >= start && t <= start + span)).toBe(true);
    expect(new Set(labels(splits)).size).toBe(splits.length);
    const gaps = splits.slice(1).map((t, i) => ((t - splits[i]) / span) * width);
    expect(gaps.every((gap) => gap >= 60)).toBe(true);
  });

  it('has nothing to label on an empty axis', () => {
    expect(minuteSplits(10, 10, 300)).toEqual([]);
  });
});

describe('time labels of the review charts', () => {
  const ROUND_STEPS_S = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200];
  it.each([
    ['a 20-minute ride on a phone', 1200, 340, 300],
    ['a 20-minute ride on a desktop', 1200, 900, 120],
    ['a 3-hour ride on a phone', 3 * 3600 + 420, 340, 3600],
    ['a 3-hour ride on a desktop', 3 * 3600 + 420, 900, 900],
    ['a 40-second ride', 40, 340, 10],
  ])('%s: round steps at least 70 px apart', (_name, span, width, step) => {
    const splits = timeSplits(0, span, width, 70);
    expect(splits[0]).toBe(0);
    expect(splits[1]! - splits[0]!).toBe(step);
    expect(ROUND_STEPS_S).toContain(step);
    expect(splits.every((t, i) => t === i * step && t <= span)).toBe(true);
    expect((step / span) * width).toBeGreaterThanOrEqual(70);
  });

  it('starts at the first round time after the left edge', () => {
    expect(timeSplits(250, 1000, 300, 70)).toEqual([300, 600, 900]);
  });
});
