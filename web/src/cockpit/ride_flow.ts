// The decisions around one ride that the panels share: which save the finish
// dialog offers first and what it says of a save that failed, why a start
// would be refused before asking the server, whether the ride can be ended
// now, and what a workout command that failed leaves to tell. Pure.
import type {
  FinishChoice,
  LiveState,
  RecorderStatus,
  StravaStatus,
  WorkoutRequest,
  WorkoutSnapshot,
} from '../api/types';

/** What the finish dialog offers: the primary save and, when Strava cannot take the ride, why. */
export interface SaveOffer {
  primary: 'upload' | 'local';
  /** Shown beside a disabled upload choice; null when the upload is possible or not offered at all. */
  uploadBlocked: string | null;
}

/**
 * `uploadOffered` is false where a ride never goes to Strava (replay rides, a
 * build without Strava); `strava` is null while its status is being read, or
 * when reading it failed.
 */
export function saveOffer(uploadOffered: boolean, strava: StravaStatus | null, readFailed = false): SaveOffer {
  if (!uploadOffered) return { primary: 'local', uploadBlocked: null };
  if (strava === null) {
    return {
      primary: 'local',
      uploadBlocked: readFailed ? '无法读取 Strava 连接 · 正在重试，暂不能上传' : '正在读取 Strava 连接…',
    };
  }
  if (strava.needsAuthorization)
    return { primary: 'local', uploadBlocked: 'Strava 授权已失效 · 可在「选路线」的 Strava 中重新授权' };
  if (!strava.connected) return { primary: 'local', uploadBlocked: '尚未连接 Strava · 可在「选路线」的 Strava 中连接' };
  if (!strava.canUpload)
    return { primary: 'local', uploadBlocked: 'Strava 未授权上传活动 · 可在「选路线」的 Strava 中重新授权' };
  return { primary: 'upload', uploadBlocked: null };
}

/**
 * What the finish dialog says of a choice that failed, from the state read
 * after it (null when none was). A refusal says its own reason. A choice
 * whose answer was lost, after which the ride still waits to be saved, did
 * not complete: the words name that step, say whether the program restarted
 * meanwhile (the ride it restored is this one), and that the ride is there
 * to choose again.
 */
export function finishFailureText(
  choice: FinishChoice,
  failure: { status: number | null; message: string },
  after: Pick<LiveState, 'recording' | 'interruptedRide'> | null,
): string {
  if (failure.status !== null || after?.recording.state !== 'pending_save') return failure.message;
  const step = choice === 'discard' ? '丢弃' : '保存';
  const restored = after.interruptedRide;
  const restarted = restored?.parked === true && restored.sessionId === after.recording.sessionId;
  const why = restarted ? `程序在${step}完成前重新启动了` : '没有收到程序的回答';
  return `这次骑行没有${step}：${why}。骑行仍保留在本机，请重新选择。`;
}

/** A workout that runs, or whose resistance release is unconfirmed, still holds the trainer. */
export const workoutHoldsTrainer = (workout: WorkoutSnapshot | null): boolean =>
  !!workout && (workout.busy || workout.state === 'release-unconfirmed');

export type StartPlan =
  | { kind: 'start' }
  /** The saved ride is the current session: a new one comes first. */
  | { kind: 'new-session-first' }
  | { kind: 'refused'; reason: string };

/**
 * What pressing start leads to, from the recorder's and the workout's state;
 * `trainerReady` says whether a release can be retried now.
 */
export function startPlan(
  status: RecorderStatus | null,
  workout: WorkoutSnapshot | null,
  trainerReady = true,
): StartPlan {
  if (workout?.state === 'release-unconfirmed')
    return {
      kind: 'refused',
      reason: trainerReady
        ? '骑行台阻力尚未确认释放，请先点「重试释放阻力」。'
        : '骑行台重连后会先释放阻力，之后即可重新开始。',
    };
  if (workout?.busy) return { kind: 'refused', reason: '训练正在进行，请先停止当前训练。' };
  if (status?.state === 'pending_save') return { kind: 'refused', reason: '请先保存或丢弃上一次骑行。' };
  if (status?.state === 'finished') return { kind: 'new-session-first' };
  return { kind: 'start' };
}

/** The ride is being recorded (or waits for the first pedal stroke, or for its files to take writes again). */
export const rideIsOpen = (status: RecorderStatus): boolean =>
  status.state === 'recording' ||
  status.state === 'paused' ||
  status.state === 'failed' ||
  (status.armed && status.state === 'idle');

/** The server ends a ride only while no workout holds the trainer. */
export const canEndRide = (status: RecorderStatus, workout: WorkoutSnapshot | null): boolean =>
  rideIsOpen(status) && !workoutHoldsTrainer(workout);

/** ■ left the ride open: the workout stopped (by itself, or by a stop whose ride end failed) but the ride records on. */
export const stopLeftRideOpen = (doc: LiveState): boolean =>
  !workoutHoldsTrainer(doc.workout) && rideIsOpen(doc.recording);

/**
 * An adjustment of a workout that has ended since has nothing left to
 * adjust: the panel tells how the workout ended, and no failure of the
 * adjustment is told beside it.
 */
export const adjustmentOutlived = (request: WorkoutRequest, workout: WorkoutSnapshot): boolean =>
  request.action !== 'start' && request.action !== 'stop' && !workout.busy;
