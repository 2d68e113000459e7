import { describe, expect, it } from 'vitest';
import type {
  FanState,
  LiveState,
  NetworkState,
  RecorderStatus,
  RecordingState,
  SlotStatus,
  WorkoutRequest,
  WorkoutSnapshot,
} from '../src/api/types';
import {
  deviceCommandLanded,
  fanCommandLanded,
  networkActionLanded,
  newSessionMade,
  profileHolds,
  recordingStarted,
  rideEndingLanded,
  stopLeftRideOpen,
  workoutCommandLanded,
  type DeviceCommand,
  type RideEnding,
} from '../src/state/landed';
import { loadProfile } from '../src/state/storage';

const recorder = (state: RecordingState, extra: Partial<RecorderStatus> = {}) =>
  ({ sessionId: 'session-a', state, armed: false, activeSeconds: 0, startedAt: null, ...extra }) as RecorderStatus;

const snapshot = (extra: Partial<WorkoutSnapshot>) =>
  ({ state: 'idle', busy: false, detail: '', stage: 0, ...extra }) as WorkoutSnapshot;

const doc = (workout: WorkoutSnapshot, status = recorder('recording'), extra: Partial<LiveState> = {}) =>
  ({ workout, recording: status, sensors: {}, selectedWorkoutId: 'recovery-30', ...extra }) as LiveState;

describe('an ending whose answer failed', () => {
  const stop: RideEnding = { kind: 'stop' };
  const end: RideEnding = { kind: 'end', sessionId: 'session-a' };
  const finish: RideEnding = { kind: 'finish', sessionId: 'session-a' };
  const running = snapshot({ state: 'running', busy: true });
  const stopped = snapshot({ state: 'stopped' });
  it.each<[string, RideEnding, RecorderStatus, WorkoutSnapshot | null, boolean]>([
    ['■ whose workout stopped, the ride waiting to be saved', stop, recorder('pending_save'), stopped, true],
    [
      '■ whose workout stopped, its release owed',
      stop,
      recorder('pending_save'),
      snapshot({ state: 'release-unconfirmed' }),
      true,
    ],
    ['■ whose workout still runs', stop, recorder('recording'), running, false],
    [
      '■ whose workout the program’s stall stopped, the ride still recorded',
      stop,
      recorder('recording', { armed: true }),
      snapshot({ state: 'stopped', endReason: 'program-stalled' }),
      false,
    ],
    ['结束骑行 with the ride waiting to be saved', end, recorder('pending_save'), null, true],
    ['结束骑行 with the ride saved since', end, recorder('finished'), null, true],
    ['结束骑行 with a new session since', end, recorder('idle', { sessionId: 'session-b' }), null, true],
    ['结束骑行 with the ride still recorded', end, recorder('recording'), null, false],
    ['a save with the ride saved', finish, recorder('finished'), stopped, true],
    ['a save with a new session since', finish, recorder('recording', { sessionId: 'session-b' }), running, true],
    ['a save with the ride still waiting', finish, recorder('pending_save'), stopped, false],
  ])('%s took effect: %s', (_name, ending, status, workout, landed) => {
    expect(rideEndingLanded(ending, status, workout)).toBe(landed);
  });
});

describe('a workout command whose answer was lost', () => {
  const running = snapshot({
    state: 'running',
    busy: true,
    stage: 2,
    stageElapsed: 40,
    stageDuration: 600,
    biasPct: 100,
    freeWatts: 150,
    mode: 'erg',
    workoutId: 'sweet-spot-3x10',
  });
  const now = (extra: Partial<WorkoutSnapshot>) => doc({ ...running, ...extra });
  it.each<[string, WorkoutRequest, WorkoutSnapshot | null, LiveState, boolean]>([
    ['a start, the workout running', { action: 'start', mode: 'erg' }, null, now({}), true],
    [
      'a start of another workout than the one running',
      { action: 'start', mode: 'erg', workoutId: 'recovery-30' },
      null,
      now({}),
      false,
    ],
    ['a start, nothing running', { action: 'start', mode: 'erg' }, null, doc(snapshot({})), false],
    ['a pause, paused', { action: 'pause' }, running, now({ state: 'paused' }), true],
    ['a pause, still releasing', { action: 'pause' }, running, now({ state: 'releasing' }), false],
    ['a resume, pedalling again', { action: 'resume' }, now({ state: 'paused' }).workout, now({}), true],
    ['a resume, still paused', { action: 'resume' }, now({ state: 'paused' }).workout, now({ state: 'paused' }), false],
    ['下一阶段, the next stage', { action: 'skip' }, running, now({ stage: 3, stageElapsed: 0 }), true],
    ['下一阶段, the same stage', { action: 'skip' }, running, now({ stageElapsed: 49 }), false],
    ['上一阶段, the stage before', { action: 'previous' }, running, now({ stage: 1, stageElapsed: 0 }), true],
    [
      '上一阶段 at the first stage, which starts again',
      { action: 'previous' },
      now({ stage: 0 }).workout,
      now({ stage: 0, stageElapsed: 0 }),
      true,
    ],
    ['上一阶段, nothing moved', { action: 'previous' }, running, now({ stageElapsed: 41 }), false],
    ['+1 分钟, the stage longer', { action: 'extend', seconds: 60 }, running, now({ stageDuration: 660 }), true],
    ['+1 分钟, the stage as long', { action: 'extend', seconds: 60 }, running, now({}), false],
    ['+5%, stronger', { action: 'bias', delta_pct: 5 }, running, now({ biasPct: 105 }), true],
    ['−5%, unchanged', { action: 'bias', delta_pct: -5 }, running, now({}), false],
    ['−10 W, lower', { action: 'adjust_target', delta_watts: -10 }, running, now({ freeWatts: 140 }), true],
    ['坡度模拟, in slope mode', { action: 'switch_mode', mode: 'slope' }, running, now({ mode: 'slope' }), true],
    ['坡度模拟, still ERG', { action: 'switch_mode', mode: 'slope' }, running, now({}), false],
    // The panel tells how the workout ended; an adjustment has nothing left to adjust.
    [
      '下一阶段 of a workout the stall has stopped',
      { action: 'skip' },
      running,
      doc(snapshot({ state: 'stopped', endReason: 'program-stalled', stage: 2 })),
      true,
    ],
    [
      '■, the ride still recorded after the stall stopped the workout',
      { action: 'stop' },
      running,
      doc(snapshot({ state: 'stopped', endReason: 'program-stalled' }), recorder('recording', { armed: true })),
      false,
    ],
    [
      '■, the ride ended',
      { action: 'stop' },
      running,
      doc(snapshot({ state: 'stopped' }), recorder('pending_save')),
      true,
    ],
  ])('%s: %s', (_name, request, before, after, landed) => {
    expect(workoutCommandLanded(request, before, after)).toBe(landed);
  });
});

describe('a ■ that failed', () => {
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
  ])('%s left the ride open: %s', (_name, state, open) => {
    expect(stopLeftRideOpen(state)).toBe(open);
  });
});

describe('the other commands’ changes', () => {
  it('a profile change holds once every value sent holds', () => {
    const profile = { ...loadProfile({ getItem: () => null, setItem: () => {} }), ftp: 250, slopeDifficultyPct: 110 };
    expect(profileHolds({ slopeDifficultyPct: 110 }, profile)).toBe(true);
    expect(profileHolds({ slopeDifficultyPct: 120 }, profile)).toBe(false);
    expect(profileHolds({ ftp: 250, slopeDifficultyPct: 100 }, profile)).toBe(false);
  });

  it('a recording started is armed in its session, a new one is another session', () => {
    expect(recordingStarted('session-a', recorder('idle', { armed: true }))).toBe(true);
    expect(recordingStarted('session-a', recorder('idle'))).toBe(false);
    expect(recordingStarted('session-a', recorder('recording', { sessionId: 'session-b' }))).toBe(false);
    expect(newSessionMade('session-a', recorder('idle', { sessionId: 'session-b' }))).toBe(true);
    expect(newSessionMade('session-a', recorder('finished'))).toBe(false);
  });

  it('the fan and the LAN sharing show what was asked', () => {
    const fan: FanState = {
      automatic: false,
      configError: false,
      configUnreadable: null,
      configured: true,
      cycling: false,
      state: null,
    };
    const running = { ...fan, state: { on: true, percent: 40 } };
    expect(fanCommandLanded({ action: 'power', on: true }, running)).toBe(true);
    expect(fanCommandLanded({ action: 'power', on: true }, fan)).toBe(false);
    expect(fanCommandLanded({ action: 'speed', percent: 60 }, running)).toBe(false);
    expect(fanCommandLanded({ action: 'automatic', enabled: false }, fan)).toBe(true);
    const local: NetworkState = { code: null, enabled: false, port: 8080, remaining: null, savedPort: null, urls: [] };
    const shared = { ...local, enabled: true, code: '123456', remaining: 300 };
    expect(networkActionLanded({ action: 'invite' }, shared)).toBe(true);
    expect(networkActionLanded({ action: 'invite' }, local)).toBe(false);
    expect(networkActionLanded({ action: 'disable' }, local)).toBe(true);
    expect(networkActionLanded({ action: 'port', port: 8090 }, { ...local, savedPort: 8090 })).toBe(true);
  });

  it('a device connects or is let go', () => {
    const status = (state: SlotStatus['state'], name = 'Fake Trainer') =>
      ({ sensors: { trainer: { status: { state, name }, packetCount: 0 } } }) as unknown as LiveState;
    const connect: DeviceCommand = { kind: 'connect', slot: 'trainer', name: 'Fake Trainer' };
    const disconnect: DeviceCommand = { kind: 'disconnect', slot: 'trainer' };
    expect(deviceCommandLanded(connect, status('connecting'))).toBe(true);
    expect(deviceCommandLanded(connect, status('ready', 'Other Trainer'))).toBe(false);
    expect(deviceCommandLanded(connect, status('failed'))).toBe(false);
    expect(deviceCommandLanded(disconnect, status('idle'))).toBe(true);
    expect(deviceCommandLanded(disconnect, status('ready'))).toBe(false);
  });
});
