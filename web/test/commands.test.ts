// Every command of the page against a stand-in for the program, in place of
// fetch: a command's answer is lost after the program carried it out, or
// before it did, the program answers its own 503, or the state moves by
// itself as the command would have moved it (by time, on another screen, a
// device coming back). Only the first tells no failure.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type {
  FanState,
  LiveState,
  NetworkState,
  ProfileDocument,
  RouteEntry,
  RouteList,
  StravaStatus,
  WorkoutSnapshot,
} from '../src/api/types';
import { commandFan } from '../src/state/fan';
import { sendNetworkAction } from '../src/state/network';
import { notice } from '../src/state/reads';
import { DEFAULT_PROFILE } from '../src/state/storage';
import {
  applyTrainingSuggestion,
  connectDevice,
  deleteLocalRoute,
  disconnectDevice,
  endRecording,
  finishRecording,
  importGpxRoute,
  newRecording,
  profileUnreadable,
  saveSettings,
  selectRoute,
  selectWorkout,
  setSlopeDifficulty,
  startRecording,
  workout,
  workoutCommand,
} from '../src/state/store';
import { beginStravaAuthorization, configureStrava, disconnectStrava, importStravaRoute } from '../src/state/strava';
import { stravaStatus } from './strava-fixtures';

/** What the program holds, as its reads answer it. */
interface Held {
  live: LiveState;
  profile: ProfileDocument;
  routes: RouteList;
  network: NetworkState;
  fan: FanState;
  strava: StravaStatus;
}

const route = (id: string): RouteEntry => ({ id, name: id, distanceKm: 10, climbM: 100, pointCount: 2, preview: [] });

const running: WorkoutSnapshot = {
  state: 'running',
  busy: true,
  detail: '',
  stage: 2,
  stageElapsed: 40,
  stageDuration: 600,
  biasPct: 100,
  freeWatts: 150,
  mode: 'erg',
  workoutId: 'sweet-spot-3x10',
} as WorkoutSnapshot;

function held(): Held {
  return {
    live: {
      workout: { ...running },
      recording: { sessionId: 'session-a', state: 'recording', armed: true, activeSeconds: 60, routeId: 'gpx-a' },
      sensors: { trainer: { status: { state: 'idle', name: '' }, packetCount: 0 } },
      selectedWorkoutId: 'recovery-30',
    } as unknown as LiveState,
    profile: { ...DEFAULT_PROFILE, unreadable: null },
    routes: { activeRouteId: 'gpx-a', routes: [route('gpx-a'), route('gpx-b')] },
    network: {
      code: 'a1a1a1a1a1a1',
      enabled: true,
      port: 8765,
      remaining: 300,
      savedPort: null,
      urls: ['http://192.168.1.20:8765/'],
    },
    fan: {
      automatic: false,
      configError: false,
      configUnreadable: null,
      configured: true,
      cycling: false,
      state: null,
    },
    strava: stravaStatus({ configured: true, connected: true, canUpload: true }),
  };
}

type Fate =
  'lost after it was carried out' | 'lost before it was carried out' | 'the program’s 503' | 'moved by itself';

/** The stand-in program: its state, the ids it carried out, and what becomes of the next command. */
class Program {
  state = held();
  carriedOut: string[] = [];
  fate: Fate = 'lost after it was carried out';
  /** The command's change, and the one the state makes by itself. */
  change: (state: Held) => void = () => {};
  moved: (state: Held) => void = () => {};

  fetch = async (path: string, init: RequestInit = {}): Promise<Response> => {
    if (init.method === 'POST') return this.command(new Headers(init.headers).get('X-Torvi-Command'));
    const read = this.read(path);
    return new Response(JSON.stringify(read), {
      status: 200,
      headers: { 'Content-Type': 'application/json', 'X-Torvi-Carried-Out': this.carriedOut.join(',') },
    });
  };

  private command(id: string | null): Response {
    switch (this.fate) {
      case 'lost after it was carried out':
        this.change(this.state);
        if (id) this.carriedOut.push(id);
        break;
      case 'moved by itself':
        this.moved(this.state);
        break;
      case 'the program’s 503':
        return new Response(JSON.stringify({ message: '正在写入骑行记录文件，请稍后再试。' }), { status: 503 });
      case 'lost before it was carried out':
        break;
    }
    throw new TypeError('Failed to fetch');
  }

  private read(path: string): unknown {
    const { live, profile, routes, network, fan, strava } = this.state;
    if (path.startsWith('/api/sensors')) return live;
    if (path.startsWith('/api/profile')) return profile;
    if (path === '/api/routes') return routes;
    if (path.startsWith('/api/network')) return network;
    if (path.startsWith('/api/fan')) return fan;
    if (path.startsWith('/api/strava/status')) return strava;
    if (path.startsWith('/api/workouts')) return { activeWorkoutId: live.selectedWorkoutId, workouts: [] };
    if (path.startsWith('/api/routes/')) return { id: path.slice('/api/routes/'.length), name: '', points: [] };
    return {};
  }
}

interface Command {
  name: string;
  /** Presses it: true when the page tells no failure. */
  press: () => Promise<boolean>;
  change: (state: Held) => void;
  /** The state moving by itself; the command's change when another screen or time could make it. */
  moved?: (state: Held) => void;
  /** The state before the press, where the common one does not fit. */
  before?: (state: Held) => void;
}

const ok = (reply: { ok: boolean }) => reply.ok;
const noFailure = (failure: string | null) => failure === null;
const stopped = (extra: Partial<WorkoutSnapshot> = {}): WorkoutSnapshot => ({
  ...running,
  state: 'stopped',
  busy: false,
  ...extra,
});

const COMMANDS: Command[] = [
  {
    name: '选路线',
    before: (s) => (s.live.workout = { ...running, state: 'idle', busy: false }),
    press: () => selectRoute('gpx-b'),
    change: (s) => (s.live.recording.routeId = 'gpx-b'),
  },
  {
    name: '导入 GPX',
    press: async () => ok(await importGpxRoute('climb.gpx', '<gpx/>')),
    change: (s) => s.routes.routes.push(route('gpx-climb')),
    moved: (s) => s.routes.routes.push(route('gpx-from-the-phone')),
  },
  {
    name: '删除 GPX 路线',
    press: async () => ok(await deleteLocalRoute('gpx-b')),
    change: (s) => s.routes.routes.splice(1, 1),
  },
  {
    name: '选课表',
    press: () => selectWorkout('sweet-spot-3x10'),
    change: (s) => (s.live.selectedWorkoutId = 'sweet-spot-3x10'),
  },
  {
    name: '下一阶段, the stage ending by its time meanwhile',
    press: () => workoutCommand({ action: 'skip' }),
    change: (s) => (s.live.workout = { ...running, stage: 3, stageElapsed: 0 }),
  },
  {
    name: 'a second +5 %, only the first landed',
    press: () => workoutCommand({ action: 'bias', delta_pct: 5 }),
    change: (s) => (s.live.workout = { ...running, biasPct: 105 }),
  },
  {
    name: '■ 停止并结束骑行, the stall stopping the workout meanwhile',
    press: () => workoutCommand({ action: 'stop' }),
    change: (s) => {
      s.live.workout = stopped();
      s.live.recording = { ...s.live.recording, state: 'pending_save', armed: false };
    },
    moved: (s) => (s.live.workout = stopped({ endReason: 'program-stalled' })),
  },
  {
    name: '开始记录',
    before: (s) => (s.live.recording = { ...s.live.recording, state: 'idle', armed: false }),
    press: () => startRecording('session-a'),
    change: (s) => (s.live.recording.armed = true),
  },
  {
    name: '新记录',
    before: (s) => (s.live.recording = { ...s.live.recording, state: 'finished', armed: false }),
    press: () => newRecording(),
    change: (s) => (s.live.recording = { ...s.live.recording, sessionId: 'session-b', state: 'idle' }),
  },
  {
    name: '结束骑行',
    press: () => endRecording('session-a'),
    change: (s) => (s.live.recording = { ...s.live.recording, state: 'pending_save', armed: false }),
  },
  {
    name: '仅保存本地',
    before: (s) => (s.live.recording = { ...s.live.recording, state: 'pending_save', armed: false }),
    press: async () => noFailure(await finishRecording('session-a', 'local')),
    change: (s) => (s.live.recording = { ...s.live.recording, state: 'finished' }),
  },
  {
    name: '保存设置',
    press: async () => {
      const { slopeDifficultyPct: _kept, ...settings } = { ...DEFAULT_PROFILE, ftp: 260 };
      return ok(await saveSettings(settings));
    },
    change: (s) => (s.profile.ftp = 260),
  },
  {
    name: '坡度难度',
    press: () => setSlopeDifficulty(110),
    change: (s) => (s.profile.slopeDifficultyPct = 110),
  },
  {
    name: '采用训练建议',
    press: () => applyTrainingSuggestion({ ftp: 270 }),
    change: (s) => (s.profile.ftp = 270),
  },
  {
    name: '连接 a device without a name, the remembered trainer reconnecting by itself',
    press: async () => ok(await connectDevice('trainer', { id: 'dev-2', name: '', rssi: -60, compatible: true })),
    change: (s) => (s.live.sensors.trainer!.status = { state: 'connecting', name: '' } as never),
    moved: (s) => (s.live.sensors.trainer!.status = { state: 'connecting', name: 'Fake Trainer' } as never),
  },
  {
    name: '断开',
    before: (s) => (s.live.sensors.trainer!.status = { state: 'ready', name: 'Fake Trainer' } as never),
    press: async () => ok(await disconnectDevice('trainer')),
    change: (s) => (s.live.sensors.trainer!.status = { state: 'idle', name: '' } as never),
  },
  {
    name: '风扇开',
    press: async () => noFailure(await commandFan({ action: 'power', on: true })),
    change: (s) => (s.fan.state = { on: true, percent: 40 }),
  },
  {
    name: '生成新配对码, the old code still showing',
    press: async () => noFailure(await sendNetworkAction({ action: 'invite' })),
    change: (s) => (s.network = { ...s.network, code: 'b2b2b2b2b2b2', remaining: 300 }),
    moved: () => {},
  },
  {
    name: '关闭局域网访问',
    press: async () => noFailure(await sendNetworkAction({ action: 'disable' })),
    change: (s) => (s.network = { ...s.network, enabled: false, code: null, remaining: null }),
  },
  {
    name: '保存 API 应用',
    before: (s) => (s.strava = stravaStatus()),
    press: () => configureStrava('12345', 'secret'),
    change: (s) => (s.strava = stravaStatus({ configured: true })),
  },
  {
    name: '断开 Strava',
    press: () => disconnectStrava(),
    change: (s) => (s.strava = stravaStatus()),
  },
  {
    name: '导入 Strava 路线',
    press: async () => ok(await importStravaRoute('987')),
    change: (s) => s.routes.routes.push(route('strava-987')),
  },
];

describe('every command of the page', () => {
  let program: Program;

  beforeEach(() => {
    vi.useFakeTimers();
    // Deadlines run on the fake clock too.
    vi.spyOn(AbortSignal, 'timeout').mockImplementation((ms) => {
      const deadline = new AbortController();
      setTimeout(() => deadline.abort(), ms);
      return deadline.signal;
    });
    program = new Program();
    vi.stubGlobal('fetch', program.fetch);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  const CASES: [Fate, boolean][] = [
    ['lost after it was carried out', true],
    ['lost before it was carried out', false],
    ['the program’s 503', false],
    ['moved by itself', false],
  ];
  const rows = COMMANDS.flatMap((command) => CASES.map(([fate, told]) => [command.name, fate, told, command] as const));

  it.each(rows)('%s, %s: tells no failure: %s', async (_name, fate, noFailureTold, command) => {
    command.before?.(program.state);
    workout.value = program.state.live.workout;
    program.fate = fate;
    program.change = command.change;
    program.moved = command.moved ?? command.change;
    const pressed = command.press();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(await pressed).toBe(noFailureTold);
  });

  it('坡度难度 refused while the profile file cannot be read tells the program’s reason until the file reads', async () => {
    const unreadable = { file: '/data/profile.json', reason: '没有读取权限', remedy: '请让 Torvi 可以读取它' };
    const refusal = '骑手资料文件 /data/profile.json 无法读取（没有读取权限），不能保存。请让 Torvi 可以读取它。';
    program.state.profile = { ...DEFAULT_PROFILE, unreadable };
    vi.stubGlobal('fetch', async (path: string, init: RequestInit = {}) =>
      init.method === 'POST'
        ? new Response(JSON.stringify({ message: refusal }), { status: 500 })
        : program.fetch(path, init),
    );
    expect(await setSlopeDifficulty(110)).toBe(false);
    expect(notice.value?.text).toBe(refusal);
    // The profile's poll finds the file readable again.
    profileUnreadable.value = null;
    expect(notice.value?.text).not.toBe(refusal);
  });

  it('连接 Strava whose answer was lost asks again once the program answers, for the address only its answer holds', async () => {
    const asked: string[] = [];
    vi.stubGlobal('fetch', async (path: string, init: RequestInit = {}) => {
      if (init.method !== 'POST') return program.fetch(path, init);
      asked.push(new Headers(init.headers).get('X-Torvi-Command') ?? '');
      if (asked.length === 1) throw new TypeError('Failed to fetch');
      return new Response(JSON.stringify({ url: 'https://www.strava.com/oauth/authorize?state=x' }), { status: 200 });
    });
    const begun = beginStravaAuthorization({ upload: true, activities: false });
    await vi.advanceTimersByTimeAsync(1000);
    expect(await begun).toBe(true);
    expect(asked).toHaveLength(2);
    expect(asked[0]).not.toBe(asked[1]);
  });
});
