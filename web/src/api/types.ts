// The documents the local server answers with, as far as the interface reads
// them. Members the interface does not use are left out; numbers the server
// may not know yet are `null`.

export type SlotName = 'trainer' | 'heart' | 'power' | 'cadence';
export const SLOT_NAMES: readonly SlotName[] = ['trainer', 'heart', 'power', 'cadence'];

export type SlotState = 'idle' | 'searching' | 'connecting' | 'ready' | 'failed';

/** The last Bluetooth status event of one slot. */
export interface SlotStatus {
  type: 'status';
  sensor: SlotName;
  name: string;
  state: SlotState;
  detail: string;
  canControl: boolean;
  time: number;
}

export interface SlotEntry {
  status: SlotStatus | null;
  packetCount: number;
}

export interface LiveReadings {
  power: number | null;
  power3s: number | null;
  powerFresh: boolean;
  heartRate: number | null;
  heartFresh: boolean;
  cadence: number | null;
  balanceLeft: number | null;
  heartBattery: number | null;
  powerBattery: number | null;
  cadenceBattery: number | null;
}

/** 'failed': the ride's files refuse writes (a full disk); cleared once a row is written again. */
export type RecordingState = 'idle' | 'recording' | 'paused' | 'failed' | 'pending_save' | 'finished';

export interface RideTelemetry {
  powerSource: string | null;
  speedKmh: number | null;
  trainerSpeedKmh: number | null;
  avgSpeedKmh: number | null;
  routeKm: number | null;
  totalDistanceKm: number | null;
  routeDirection: number;
  repeatsRoute: boolean;
  routeElevM: number | null;
  routeGradePct: number | null;
  routeLat: number | null;
  routeLon: number | null;
  /** The total distance at which the ride ends by itself (a slope ride's lap end), or null. */
  endDistanceKm: number | null;
}

export interface RideSummary {
  avgPower: number | null;
  maxPower: number | null;
  npPower: number | null;
  vi: number | null;
  ef: number | null;
  workKj: number | null;
  avgHr: number | null;
  maxHr: number | null;
  rmssd: number | null;
  avgCadence: number | null;
  maxCadence: number | null;
  avgBalanceLeft: number | null;
}

export interface PhysiologyEstimate {
  value: number;
  observed?: number;
  date?: string;
  sessionId?: string;
}

export interface TrainingSuggestions {
  ftp: PhysiologyEstimate | null;
  maxHr: PhysiologyEstimate | null;
}

export interface RecorderStatus {
  activeSeconds: number;
  armed: boolean;
  csvFile: string;
  jsonlFile: string;
  gpxFile: string;
  csvRows: number;
  hasData: boolean;
  isMoving: boolean;
  packetCount: number;
  routeId: string;
  sessionId: string;
  startedAt: number | null;
  state: RecordingState;
  /** The upload status of this session's ride, or null when it is not queued for this athlete. */
  stravaUpload: UploadStatus | null;
  summary: RideSummary;
  telemetry: RideTelemetry;
  trainingSuggestions: TrainingSuggestions | null;
}

export type WorkoutStateName =
  | 'idle'
  | 'connecting'
  | 'pedaling'
  | 'arming'
  | 'running'
  | 'stopping'
  | 'releasing'
  | 'paused'
  | 'completed'
  | 'stopped'
  | 'failed'
  | 'release-unconfirmed';

export type WorkoutMode = 'erg' | 'slope';

/**
 * What ended a workout, decided once when it ended; a release confirmed later
 * or retried by a stop keeps it. The display text (`detail`) is never read for it.
 */
export type EndReason =
  | 'rider'
  | 'workout-done'
  /** A slope ride reached the end of its lap or route. */
  | 'route-end'
  /** The trainer's readings stopped, or its link went (also while the program itself did not run). */
  | 'trainer-lost'
  | 'trainer-refused'
  | 'not-started'
  /** The program itself did not run (a suspended or starved computer) for 4.5 s or more, or while a command waited for a reply that never came. */
  | 'program-stalled'
  /** The data folder did not take the trainer's safety marker in time: nothing was written to the trainer. */
  | 'hold-marker-unwritten';

/** Why a busy workout holds back its next trainer command. */
export type WaitReason =
  /** The data folder has not yet taken the trainer's safety marker, which must be on the disk first. */
  'hold-marker';

/** The workout snapshot; the idle snapshot carries only part of it. */
export interface WorkoutSnapshot {
  state: WorkoutStateName;
  busy: boolean;
  detail: string;
  duration: number;
  elapsed: number;
  routeId: string;
  stage: number;
  target: number | null;
  release: 'written' | 'unconfirmed' | null;
  appliedGradePct: number | null;
  /** Null until the workout ends, and after a pause. */
  endReason?: EndReason | null;
  /** With 'program-stalled': the whole seconds the program did not hear the trainer. */
  stalledSeconds?: number;
  /** With 'hold-marker-unwritten': the data folder that did not take the marker. */
  dataFolder?: string;
  /** Why the next trainer command is held back; absent when nothing is. */
  waitReason?: WaitReason;
  mode?: WorkoutMode;
  biasPct?: number;
  freeWatts?: number;
  plannedTarget?: number | null;
  resuming?: boolean;
  stageDuration?: number;
  stageElapsed?: number;
  stageName?: string;
  stageResults?: (string | null)[];
  trainerPower?: number | null;
  cadence?: number | null;
  workoutId?: string;
  workoutName?: string;
}

export interface Features {
  fan: boolean;
  fitnessTrends: boolean;
  lanShare: boolean;
  strava: boolean;
  telemetry: boolean;
}

/** One fan setting. */
export interface FanLevel {
  on: boolean;
  percent: number;
}

/** GET and POST /api/fan */
/** The network API's document: LAN sharing, the pairing code and the saved port. */
export interface NetworkState {
  code: string | null;
  enabled: boolean;
  port: number;
  /** Whole seconds the code stays valid; null without a valid code. */
  remaining: number | null;
  savedPort: number | null;
  urls: string[];
}

export type NetworkAction = { action: 'port'; port: number } | { action: 'invite' } | { action: 'disable' };

export interface FanState {
  automatic: boolean;
  configError: boolean;
  /** Set when the configuration error is a file that could not be read for now. */
  configUnreadable: UnreadableFile | null;
  configured: boolean;
  /** True while automatic control holds the rider's own level to give back. */
  cycling: boolean;
  state: FanLevel | null;
}

/** The body of POST /api/fan. */
export type FanCommand =
  { action: 'power'; on: boolean } | { action: 'speed'; percent: number } | { action: 'automatic'; enabled: boolean };

export interface DesktopUpdate {
  version: string;
  filename: string;
}

/** GET /api/sensors */
/**
 * A ride the program's previous runs left open (kept on this computer) or
 * parked (waiting to be saved), until the rider starts the next ride.
 */
export interface InterruptedRide {
  /** null (as csvFile) when the ride's record could not be read to name its session. */
  sessionId: string | null;
  csvFile: string | null;
  parked: boolean;
  /** A parked ride not on offer: a later start offers it once its files read and the one on offer is saved or thrown away. */
  waiting: boolean;
  /** Unix ms of its first recorded second, when it has one. */
  startedAt: number | null;
  activeSeconds: number;
  /** The ride's file that could not be read: its rows are unknown, and a parked one cannot be saved. */
  unreadableFile: string | null;
  /** When that file last changed and its size: they tell two such rides apart. */
  unreadableFileMtimeMs: number | null;
  unreadableFileSize: number | null;
}

export interface LiveState {
  canManageBle: boolean;
  desktopUpdate: DesktopUpdate | null;
  features: Features;
  /** The first of `interruptedRides`: the parked ride on offer, when there is one. */
  interruptedRide: InterruptedRide | null;
  /** Every ride of the previous runs the rider is still to hear of. */
  interruptedRides: InterruptedRide[];
  live: LiveReadings;
  nativeBle: boolean;
  recording: RecorderStatus;
  /** The slots that have a device to connect again (the device each used last). */
  rememberedSlots: SlotName[];
  selectedWorkoutId: string;
  sensors: Partial<Record<SlotName, SlotEntry>>;
  time: number;
  workout: WorkoutSnapshot;
}

export interface Profile {
  ftp: number;
  weight: number;
  maxHr: number;
  restHr: number;
  wheelCircumferenceMm: number;
  title: string;
  heartName: string;
  powerName: string;
  slopeDifficultyPct: number;
  autoDetectTraining: boolean;
}

/** A file of the rider's that the program could not read for now: where, why and what to do. */
export interface UnreadableFile {
  file: string;
  /** "没有读取权限" or "读取出错". */
  reason: string;
  /** What to do, a clause without its full stop. */
  remedy: string;
}

/** GET and POST /api/profile: the profile in use, which is the defaults while its file cannot be read. */
export interface ProfileDocument extends Profile {
  unreadable: UnreadableFile | null;
}

export interface DetectedThresholds {
  ftp: PhysiologyEstimate | null;
  maxHr: PhysiologyEstimate | null;
}

export interface RouteEntry {
  id: string;
  name: string;
  distanceKm: number;
  climbM: number;
  pointCount: number;
  /** At most 48 [latitude, longitude] pairs along the track. */
  preview: [number, number][];
  region?: string;
  segmentName?: string;
  source?: string;
  stravaRouteId?: string;
}

/** GET /api/routes */
export interface RouteList {
  activeRouteId: string;
  routes: RouteEntry[];
}

/** GET /api/routes/{id}: the route in full. */
export interface RouteDetail {
  id: string;
  name: string;
  distanceKm: number;
  climbM: number;
  elevationProfile: unknown;
  elevationEvery250m: number[];
  finishElevationM: number;
  track: unknown;
  [member: string]: unknown;
}

/** POST /api/routes/delete */
export interface RouteDeleteReply {
  activeRouteId: string;
  route: RouteDetail;
  routes: RouteEntry[];
}

/** POST /api/routes/import-gpx */
export interface GpxImportReply {
  route: RouteDetail;
  routeId: string;
  routes: RouteEntry[];
}

export interface WorkoutBlock {
  name: string;
  seconds: number;
  /** Share of FTP at the block's start and end; null for a free block. */
  start: number | null;
  end: number | null;
}

export interface WorkoutEntry {
  id: string;
  name: string;
  blocks: WorkoutBlock[];
  duration: number;
  estIf: number | null;
  estTss: number | null;
}

/** GET /api/workouts */
export interface WorkoutList {
  activeWorkoutId: string;
  workouts: WorkoutEntry[];
}

export type WorkoutRequest =
  | { action: 'start'; mode: WorkoutMode; routeId?: string; workoutId?: string }
  | { action: 'stop' }
  | { action: 'pause' }
  | { action: 'resume' }
  | { action: 'skip' }
  | { action: 'previous' }
  | { action: 'extend'; seconds: number }
  | { action: 'bias'; delta_pct: number }
  | { action: 'adjust_target'; delta_watts: number }
  /** `lapEndKm`: the lap end (ridden km) the rider was told a switch to slope ends the ride at. */
  | { action: 'switch_mode'; mode: WorkoutMode; lapEndKm?: number };

export interface WorkoutCommandReply {
  ok: true;
  workout: WorkoutSnapshot;
}

export interface ScannedDevice {
  id: string;
  name: string;
  rssi: number | null;
  compatible: boolean;
}

export interface DeviceRequest {
  slot: SlotName;
  id?: string;
}

export type FinishChoice = 'local' | 'upload' | 'discard';

/** One file of GET /api/recordings; the CSV entries carry the ride's route and length. */
export interface RecordingEntry {
  name: string;
  ext: string;
  size: number;
  mtimeMs: number;
  activeSeconds?: number;
  /** Unix ms of the first row: when riding began. Absent for a ride without rows. */
  startedMs?: number;
  routeId?: string;
  routeName?: string;
}

/** GET /api/recordings */
export interface RecordingList {
  files: RecordingEntry[];
}

/** One recorded second as GET /api/recordings/data serves it (the members the review reads). */
export interface RideRow {
  t: number | null;
  ts: number | null;
  w: number | null;
  hr: number | null;
  cad: number | null;
  tq: number | null;
  bl: number | null;
  targetW: number | null;
  stage: string | null;
}

/** GET /api/recordings/data */
export interface RideRowsDocument {
  file: string;
  routeId: string;
  routeName: string;
  rows: RideRow[];
  rrIntervals: number[];
}

/** One day of the training-load chart. */
export interface PmcPoint {
  date: string;
  ctl: number;
  atl: number;
  tsb: number;
  rampRate: number;
  localTss: number;
  stravaTss: number;
  totalTss: number;
}

export type TrainingStatusKey = 'empty' | 'overload' | 'optimal' | 'maintain' | 'fresh';

export interface Pmc {
  current: {
    ctl: number;
    atl: number;
    tsb: number;
    rampRate: number;
    statusKey: TrainingStatusKey;
    statusLabel: string;
    diagnosis: string;
  };
  series: PmcPoint[];
  weekly: {
    tss: number;
    hours: number;
    rides: number;
    distanceKm: number;
    monotony: number | null;
    monotonyWarning: boolean;
    strain: number | null;
  };
}

export interface PowerBest {
  watts: number;
  wkg: number | null;
  date: string;
  routeName: string;
}

export interface PowerCurvePoint {
  seconds: number;
  label: string;
  best42d: PowerBest | null;
  best90d: PowerBest | null;
  bestAll: PowerBest | null;
}

export interface PowerModel {
  cp: number | null;
  wPrime: number | null;
  eFtp: number | null;
  pMax: number | null;
  map5m: number | null;
  vo2max: number | null;
  compoundScore5m: number | null;
}

export interface IntensityDistribution {
  days: number;
  totalSeconds: number;
  lowSeconds: number;
  midSeconds: number;
  highSeconds: number;
  lowPct: number;
  midPct: number;
  highPct: number;
  polarizationIndex: number | null;
  model: string;
}

export type ActivitySource = 'local' | 'strava';

export interface EfficiencyPoint {
  date: string;
  ef: number;
  np: number | null;
  avgHr: number | null;
  name: string;
  source: ActivitySource;
  stravaActivityId: string | null;
}

export interface RecentActivity {
  id: string;
  name: string;
  source: ActivitySource;
  stravaActivityId: string | null;
  date: string;
  durationS: number;
  distanceKm: number;
  climbM: number | null;
  np: number | null;
  avgHr: number | null;
  workKj: number;
  tss: number;
  ef: number | null;
}

/** GET /api/analytics/summary: the fitness trends of all rides. */
export interface AnalyticsSummary {
  windowDays: number;
  powerOnly: boolean;
  counts: { totalRides: number; localRides: number; stravaRides: number; stravaDeduped: number; filteredOut: number };
  strava: { connected: boolean; canReadActivities: boolean; syncedAt: number | null };
  pmc: Pmc;
  powerProfile: { curve: PowerCurvePoint[]; model: PowerModel };
  tid: IntensityDistribution;
  efficiency: {
    recent4wEf: number | null;
    prev8wEf: number | null;
    trendPct: number | null;
    points: EfficiencyPoint[];
  };
  recentActivities: RecentActivity[];
}

/** How far one ride's upload to Strava has come. */
export type UploadState = 'queued' | 'processing' | 'synced' | 'failed';

/** One ride's upload status: in the live state, the finish reply and the status document. */
export interface UploadStatus {
  activity: string | null;
  id: string;
  message: string | null;
  needsAuthorization: boolean;
  state: UploadState;
}

/** GET /api/strava/status, and the reply of configure and disconnect. */
export interface StravaStatus {
  activitiesCount: number;
  activitiesSyncedAt: number | null;
  /** The outcome of the latest authorization or disconnection. */
  authorizationResult: string | null;
  /** Rises with every finished authorization and every disconnection. */
  authorizationVersion: number;
  canReadActivities: boolean;
  canUpload: boolean;
  configured: boolean;
  connected: boolean;
  managedAvailable: boolean;
  /** Strava refused the connection's refresh token: only a new authorization connects again. */
  needsAuthorization: boolean;
  privateRoutes: boolean;
  upload: {
    enabled: boolean;
    latest: UploadStatus | null;
    storageError: boolean;
    /** Set when the storage error is a ledger file that could not be read for now. */
    unreadable: UnreadableFile | null;
  };
}

/** The body of POST /api/strava/authorize: what the connection should also allow. */
export interface StravaAuthorizeRequest {
  upload: boolean;
  activities: boolean;
}

/** One route of the rider's Strava route catalog. */
export interface StravaRouteSummary {
  id: string;
  name: string;
  distanceKm: number | null;
  climbM: number | null;
  updatedAt: string | null;
  summaryPolyline: string | null;
}

/** GET /api/strava/routes */
export interface StravaRouteCatalog {
  routes: StravaRouteSummary[];
  syncedAt: number;
}

/** POST /api/strava/routes/import */
export interface StravaRouteImportReply {
  routeId: string;
  routes: RouteEntry[];
}

/** GET /api/strava/activities: the facts of the latest activity sync. */
export interface StravaActivitySync {
  cached: boolean;
  count: number;
  syncedAt: number;
}
