// The one way the interface talks to the server. Every route is one typed
// function; its time-out and the text shown when a failure brings no message
// of its own live in the ROUTES table below, as the server keeps its route
// table in one place. Components never call fetch themselves. A command
// route's function takes the id the command bears (command.ts), and every
// answer brings the ids of the commands the program carried out. A read the
// page cannot do without is run by `readUntilOk`, which retries it by the
// rule in retry.ts until it succeeds.
import { RetryRun, isFinalFailure, retryTimeoutMs, type FinalFailures } from './retry';
import type {
  AnalyticsSummary,
  DetectedThresholds,
  DeviceRequest,
  FanCommand,
  FanState,
  FinishChoice,
  GpxImportReply,
  LiveState,
  NetworkAction,
  NetworkState,
  Profile,
  ProfileDocument,
  RecorderStatus,
  RecordingList,
  RouteDeleteReply,
  RouteDetail,
  RouteList,
  RideRowsDocument,
  ScannedDevice,
  StravaActivitySync,
  StravaAuthorizeRequest,
  StravaRouteCatalog,
  StravaRouteImportReply,
  StravaStatus,
  WorkoutCommandReply,
  WorkoutList,
  WorkoutRequest,
} from './types';

export interface RouteRule {
  /** Milliseconds until the request is given up; null waits for ever. */
  timeoutMs: number | null;
  /** Shown when a failure carries no `message` of its own. */
  fallback: string;
}

export const ROUTES = {
  liveState: { timeoutMs: 3500, fallback: '无法连接 Torvi。' },
  profile: { timeoutMs: 3500, fallback: '无法读取骑手资料。' },
  profileSave: { timeoutMs: null, fallback: '设置保存失败，请重试。' },
  slopeDifficulty: { timeoutMs: 3500, fallback: '难度调整失败，请重试。' },
  trainingSuggestion: { timeoutMs: 3500, fallback: '无法采用训练建议。' },
  detectThresholds: { timeoutMs: 30_000, fallback: '训练记录读取失败。' },
  routes: { timeoutMs: 3500, fallback: '路线列表加载失败' },
  route: { timeoutMs: null, fallback: '路线加载失败' },
  routeSelect: { timeoutMs: 4500, fallback: '切换路线失败' },
  workouts: { timeoutMs: null, fallback: '课表加载失败' },
  workoutSelect: { timeoutMs: 5000, fallback: '无法切换课表，请重试。' },
  workoutCommand: { timeoutMs: 9000, fallback: '无法执行训练指令' },
  recordingStart: { timeoutMs: 3000, fallback: '无法开始记录。' },
  recordingNew: { timeoutMs: 3000, fallback: '无法开始新记录。' },
  recordingEnd: { timeoutMs: 5000, fallback: '无法结束记录。' },
  recordingFinish: { timeoutMs: 5000, fallback: '无法结束记录。' },
  bluetooth: { timeoutMs: 12_000, fallback: '蓝牙操作失败，请重试' },
  gpxImport: { timeoutMs: 30_000, fallback: '无法解析该 GPX 文件。' },
  routeDelete: { timeoutMs: 30_000, fallback: '无法删除这条 GPX 路线。' },
  fan: { timeoutMs: 6000, fallback: '无法读取风扇状态。' },
  recordings: { timeoutMs: null, fallback: '骑行记录列表加载失败。' },
  recordingData: { timeoutMs: 20_000, fallback: '骑行数据加载失败。' },
  network: { timeoutMs: 3000, fallback: '无法读取网络设置。' },
  analyticsSummary: { timeoutMs: 15_000, fallback: '体能趋势加载失败。' },
  strava: { timeoutMs: 30_000, fallback: 'Strava 请求失败。' },
  stravaActivities: { timeoutMs: 25_000, fallback: 'Strava 请求失败。' },
} as const satisfies Record<string, RouteRule>;

/** The header a command's id goes in, and the one that lists the ids the program carried out. */
const COMMAND_HEADER = 'X-Torvi-Command';
const CARRIED_OUT_HEADER = 'X-Torvi-Carried-Out';

/**
 * What an error answer says of its command, when it says more than that
 * nothing was carried out: it may have acted all the same, or it was sent
 * again under the id of one under way or carried out.
 */
export type NamedFate = 'may-have-acted' | 'under-way' | 'carried-out';
const NAMED_FATES: readonly string[] = ['may-have-acted', 'under-way', 'carried-out'] satisfies NamedFate[];

export type ApiResult<T> =
  /** carriedOut: the ids of the commands the program had carried out before it read what it answers. */
  | { ok: true; value: T; carriedOut: readonly string[] }
  /** status is null when no reply came (time-out, network, cancelled); fate as the answer names it. */
  | { ok: false; status: number | null; message: string; aborted: boolean; fate?: NamedFate };

/** A state read with the ids of the commands carried out before it was read. */
export interface Served<T> {
  value: T;
  carriedOut: readonly string[];
}

/** A command's request: sent under the id that the page made for it. */
export type CommandSend<T> = (commandId: string) => Promise<ApiResult<T>>;

interface Call {
  method: 'GET' | 'POST';
  path: string;
  body?: unknown;
  /** Cancels the request from outside (a newer one supersedes it). */
  signal?: AbortSignal;
  /** Failures of this read so far: each retry waits longer for its answer. */
  failures?: number;
  /** The id of the command this request is. */
  commandId?: string;
}

/**
 * The body of an error reply is {"message": …} and the command's fate when
 * it names one; anything else gives the fallback and no fate.
 */
export async function errorBody(response: Response, fallback: string): Promise<{ message: string; fate?: NamedFate }> {
  let parsed: unknown = null;
  try {
    parsed = await response.json();
  } catch {
    // Not JSON: the fallback says it.
  }
  const body = parsed && typeof parsed === 'object' ? (parsed as { message?: unknown; fate?: unknown }) : {};
  const message = typeof body.message === 'string' && body.message.trim() !== '' ? body.message : fallback;
  const fate = typeof body.fate === 'string' && NAMED_FATES.includes(body.fate) ? (body.fate as NamedFate) : undefined;
  return fate ? { message, fate } : { message };
}

/** The ids an answer lists as carried out. */
function carriedOutIds(response: Response): readonly string[] {
  const listed = response.headers.get(CARRIED_OUT_HEADER);
  return listed ? listed.split(',') : [];
}

/** Reads a successful reply's body; null (or a throw) when it is not what the route answers. */
type ReadBody<T> = (response: Response) => Promise<T | null>;

const jsonBody = <T>(response: Response) => response.json() as Promise<T>;

/**
 * A signal that ends after `ms`, or earlier with `signal` (the caller's
 * canceller); `release` lets go of the caller's once the call has ended,
 * which may cancel many calls over its life.
 */
function withDeadline(ms: number, signal?: AbortSignal): { signal: AbortSignal; release: () => void } {
  const deadline = AbortSignal.timeout(ms);
  if (!signal) return { signal: deadline, release: () => {} };
  // By hand: AbortSignal.any is newer than some tablets the page serves.
  const either = new AbortController();
  const end = () => either.abort();
  deadline.addEventListener('abort', end, { once: true });
  signal.addEventListener('abort', end, { once: true });
  if (signal.aborted) end();
  return { signal: either.signal, release: () => signal.removeEventListener('abort', end) };
}

async function call<T>(
  rule: RouteRule,
  { method, path, body, signal, failures = 0, commandId }: Call,
  read: ReadBody<T> = jsonBody,
): Promise<ApiResult<T>> {
  const deadline = rule.timeoutMs !== null ? withDeadline(retryTimeoutMs(rule.timeoutMs, failures), signal) : null;
  const init: RequestInit = { method, cache: 'no-store', signal: deadline?.signal ?? signal };
  if (method === 'POST') {
    init.headers = { 'Content-Type': 'application/json', ...(commandId ? { [COMMAND_HEADER]: commandId } : {}) };
    init.body = body === undefined ? '' : JSON.stringify(body);
  }
  try {
    return await exchange(rule, path, init, read, signal);
  } finally {
    deadline?.release();
  }
}

/** One request and its reply's body, read within the request's deadline. */
async function exchange<T>(
  rule: RouteRule,
  path: string,
  init: RequestInit,
  read: ReadBody<T>,
  signal: AbortSignal | undefined,
): Promise<ApiResult<T>> {
  let response: Response;
  try {
    response = await fetch(path, init);
  } catch {
    return { ok: false, status: null, message: rule.fallback, aborted: signal?.aborted ?? false };
  }
  if (!response.ok)
    return { ok: false, status: response.status, ...(await errorBody(response, rule.fallback)), aborted: false };
  const carriedOut = carriedOutIds(response);
  if (response.status === 202 || response.status === 204) return { ok: true, value: undefined as T, carriedOut };
  try {
    const value = await read(response);
    if (value !== null) return { ok: true, value, carriedOut };
  } catch {
    // Unreadable: the fallback says it.
  }
  return { ok: false, status: response.status, message: rule.fallback, aborted: signal?.aborted ?? false };
}

const get = <T>(rule: RouteRule, path: string, signal?: AbortSignal, failures?: number) =>
  call<T>(rule, { method: 'GET', path, signal, failures });
const post = <T>(rule: RouteRule, path: string, body?: unknown) => call<T>(rule, { method: 'POST', path, body });
const command =
  <T>(rule: RouteRule, path: string, body?: unknown): CommandSend<T> =>
  (commandId) =>
    call<T>(rule, { method: 'POST', path, body, commandId });

/** `read` with its answer's list of the commands carried out beside its value. */
export const served =
  <T>(read: (failures: number) => Promise<ApiResult<T>>) =>
  async (failures: number): Promise<ApiResult<Served<T>>> => {
    const reply = await read(failures);
    return reply.ok ? { ...reply, value: { value: reply.value, carriedOut: reply.carriedOut } } : reply;
  };

export const api = {
  liveState: (failures?: number) => get<LiveState>(ROUTES.liveState, '/api/sensors', undefined, failures),
  profile: () => get<ProfileDocument>(ROUTES.profile, '/api/profile'),
  /** The whole profile except the slope difficulty, which has its own control. */
  saveProfile: (profile: Omit<Profile, 'slopeDifficultyPct'>) =>
    command<ProfileDocument>(ROUTES.profileSave, '/api/profile', profile),
  setSlopeDifficulty: (value: number) =>
    command<ProfileDocument>(ROUTES.slopeDifficulty, '/api/profile', { slopeDifficultyPct: value }),
  applyTrainingSuggestion: (change: { ftp: number } | { maxHr: number }) =>
    command<ProfileDocument>(ROUTES.trainingSuggestion, '/api/profile', change),
  detectThresholds: () => get<DetectedThresholds>(ROUTES.detectThresholds, '/api/profile/detect?days=90'),

  routes: (failures?: number) => get<RouteList>(ROUTES.routes, '/api/routes', undefined, failures),
  route: (id: string, signal?: AbortSignal) =>
    get<RouteDetail>(ROUTES.route, `/api/routes/${encodeURIComponent(id)}`, signal),
  selectRoute: (routeId: string) => command<unknown>(ROUTES.routeSelect, '/api/routes/select', { routeId }),
  importGpx: (filename: string, gpx: string) =>
    command<GpxImportReply>(ROUTES.gpxImport, '/api/routes/import-gpx', { filename, gpx }),
  deleteRoute: (routeId: string) => command<RouteDeleteReply>(ROUTES.routeDelete, '/api/routes/delete', { routeId }),

  workouts: (failures?: number) => get<WorkoutList>(ROUTES.workouts, '/api/workouts', undefined, failures),
  selectWorkout: (workoutId: string) => command<unknown>(ROUTES.workoutSelect, '/api/workouts/select', { workoutId }),
  workoutCommand: (request: WorkoutRequest) =>
    command<WorkoutCommandReply>(ROUTES.workoutCommand, '/api/workout/command', request),

  recordingStart: (sessionId: string) =>
    command<RecorderStatus>(ROUTES.recordingStart, '/api/recording/start', { sessionId }),
  recordingNew: () => command<RecorderStatus>(ROUTES.recordingNew, '/api/recording/new'),
  recordingEnd: (sessionId: string) =>
    command<RecorderStatus>(ROUTES.recordingEnd, '/api/recording/end', { sessionId }),
  recordingFinish: (sessionId: string, choice: FinishChoice) =>
    command<unknown>(ROUTES.recordingFinish, '/api/recording/finish', { sessionId, choice }),

  recordings: () => get<RecordingList>(ROUTES.recordings, '/api/recordings'),
  /**
   * `file` is a session's CSV name, or "live" for the ride in progress. The
   * body is handed to `read` as bytes (see rows-reader.ts); null from it
   * gives the fallback.
   */
  recordingData: (
    file: string,
    read: (bytes: ArrayBuffer) => RideRowsDocument | null,
    signal?: AbortSignal,
    failures?: number,
  ) =>
    call<RideRowsDocument>(
      ROUTES.recordingData,
      { method: 'GET', path: `/api/recordings/data?file=${encodeURIComponent(file)}`, signal, failures },
      async (response) => read(await response.arrayBuffer()),
    ),
  /** Superseded requests are cancelled through `signal`. */
  analyticsSummary: (days: number, powerOnly: boolean, signal?: AbortSignal, failures?: number) =>
    get<AnalyticsSummary>(
      ROUTES.analyticsSummary,
      `/api/analytics/summary?days=${days}&powerOnly=${powerOnly ? '1' : '0'}`,
      signal,
      failures,
    ),

  fan: (failures?: number) => get<FanState>(ROUTES.fan, '/api/fan', undefined, failures),
  fanCommand: (change: FanCommand) => command<FanState>(ROUTES.fan, '/api/fan', change),

  network: (failures?: number) => get<NetworkState>(ROUTES.network, '/api/network', undefined, failures),
  networkAction: (action: NetworkAction) => command<NetworkState>(ROUTES.network, '/api/network', action),

  stravaStatus: (failures?: number) => get<StravaStatus>(ROUTES.strava, '/api/strava/status', undefined, failures),
  stravaConfigure: (clientId: string, clientSecret: string) =>
    command<StravaStatus>(ROUTES.strava, '/api/strava/configure', { clientId, clientSecret }),
  /** Answers the address of Strava's authorization page. */
  stravaAuthorize: (request: StravaAuthorizeRequest) =>
    command<{ url: string }>(ROUTES.strava, '/api/strava/authorize', request),
  stravaDisconnect: () => command<StravaStatus>(ROUTES.strava, '/api/strava/disconnect', {}),
  stravaRoutes: (refresh: boolean, failures?: number) =>
    get<StravaRouteCatalog>(ROUTES.strava, `/api/strava/routes${refresh ? '?refresh=1' : ''}`, undefined, failures),
  stravaImportRoute: (id: string) =>
    command<StravaRouteImportReply>(ROUTES.strava, '/api/strava/routes/import', { id }),
  stravaActivities: (refresh: boolean, failures?: number) =>
    get<StravaActivitySync>(
      ROUTES.stravaActivities,
      `/api/strava/activities${refresh ? '?refresh=1' : ''}`,
      undefined,
      failures,
    ),

  /** A scan changes nothing: it is a read, which the rider asks for again. */
  bleScan: (request: DeviceRequest) => post<{ devices: ScannedDevice[] }>(ROUTES.bluetooth, '/api/ble/scan', request),
  bleConnect: (request: Required<DeviceRequest>) => command<void>(ROUTES.bluetooth, '/api/ble/connect', request),
  bleDisconnect: (request: DeviceRequest) => command<void>(ROUTES.bluetooth, '/api/ble/disconnect', request),
};

export interface RetryHooks {
  /**
   * Whether a failure now is the rider's to hear: only while the program
   * answers the page's other requests, and never for a refresh of what shows.
   */
  mayTell: () => boolean;
  /** Tells the rider that the read failed: it is tried again, unless the failure is `final`. */
  tell: (message: string, final: boolean) => void;
  /** Takes back what `tell` said: the read succeeded or is no longer wanted. */
  untell: () => void;
  /** Calls `wake` when a wait should end at once (the program has come back); answers how to stop. */
  onWake: (wake: () => void) => () => void;
  /** The read is no longer wanted (a newer one replaced it, its view closed). */
  signal?: AbortSignal;
  /** Which failed replies end the read (see retry.ts); none by default. */
  final?: FinalFailures;
}

/**
 * Runs `read` until it succeeds, waiting between tries as the retry rule
 * says (cut short when the program comes back), and answers its value; null
 * once `signal` has ended the read, or a final failure has, which stays told.
 * `read` takes the failures so far, which lengthen its time-out.
 */
export async function readUntilOk<T>(
  read: (failures: number) => Promise<ApiResult<T>>,
  hooks: RetryHooks,
): Promise<T | null> {
  const run = new RetryRun();
  let failures = 0;
  const { signal } = hooks;
  const give = (value: T | null) => {
    if (run.ended()) hooks.untell();
    return value;
  };
  for (;;) {
    const reply = await read(failures);
    if (signal?.aborted) return give(null);
    if (reply.ok) return give(reply.value);
    if (isFinalFailure(reply.status, hooks.final ?? 'none')) {
      hooks.tell(reply.message, true);
      return null;
    }
    failures += 1;
    const { delayMs, tell } = run.failed(hooks.mayTell(), reply.message);
    if (tell) hooks.tell(reply.message, false);
    await new Promise<void>((done) => {
      const end = () => {
        clearTimeout(timer);
        stopWaking();
        signal?.removeEventListener('abort', end);
        done();
      };
      const timer = setTimeout(end, delayMs);
      const stopWaking = hooks.onWake(end);
      signal?.addEventListener('abort', end);
    });
    if (signal?.aborted) return give(null);
  }
}

/** Plain links: the browser saves what these return. */
export const links = {
  liveGpx: '/api/recordings/gpx?file=live',
  liveFit: '/api/recordings/fit?file=live',
  download: (file: string) => `/api/recordings/download?file=${encodeURIComponent(file)}`,
  /** `file` is a session's CSV name or "live". */
  gpx: (file: string) => `/api/recordings/gpx?file=${encodeURIComponent(file)}`,
  fit: (file: string) => `/api/recordings/fit?file=${encodeURIComponent(file)}`,
  /** The Strava athlete's picture; 404 when there is none. */
  stravaAvatar: '/api/strava/avatar',
};
