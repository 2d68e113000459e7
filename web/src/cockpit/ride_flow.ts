// The decisions around one ride that the panels share: which save the finish
// dialog offers first, why a start would be refused before asking the server,
// whether the ride can be ended now, what became of a ride the program was
// stopped in the middle of, and the plain text of a Bluetooth failure. Pure.
import type { RecorderStatus, StravaStatus, WorkoutSnapshot } from '../api/types';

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
      uploadBlocked: readFailed ? '无法读取 Strava 连接，暂不能上传' : '正在读取 Strava 连接…',
    };
  }
  if (!strava.connected) return { primary: 'local', uploadBlocked: '尚未连接 Strava · 可在「选路线」的 Strava 中连接' };
  if (!strava.canUpload)
    return { primary: 'local', uploadBlocked: 'Strava 未授权上传活动 · 可在「选路线」的 Strava 中重新授权' };
  return { primary: 'upload', uploadBlocked: null };
}

/** A workout that runs, or whose resistance release is unconfirmed, still holds the trainer. */
export const workoutHoldsTrainer = (workout: WorkoutSnapshot | null): boolean =>
  !!workout && (workout.busy || workout.state === 'release-unconfirmed');

export type StartPlan =
  | { kind: 'start' }
  /** The saved ride is the current session: a new one comes first. */
  | { kind: 'new-session-first' }
  | { kind: 'refused'; reason: string };

/** What pressing start leads to, from the recorder's and the workout's state. */
export function startPlan(status: RecorderStatus | null, workout: WorkoutSnapshot | null): StartPlan {
  if (workout?.state === 'release-unconfirmed')
    return { kind: 'refused', reason: '骑行台阻力尚未确认释放，请先点「重试释放阻力」。' };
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

/** The ride of the session that was open when the program went away, and what became of it. */
export interface InterruptedRide {
  sessionId: string;
  /** Unix ms of its start, when known. */
  startedAt: number | null;
  activeSeconds: number;
  /** Parked: it waits in the finish dialog. Kept: its files were closed and stay on this computer. */
  fate: 'parked' | 'kept';
}

/**
 * Compares the recorder as last seen before the server went away with the
 * first answer after it came back. Only a ride that was open and had recorded
 * something can have been interrupted.
 */
export function interruptedRide(before: RecorderStatus | null, after: RecorderStatus): InterruptedRide | null {
  if (!before || !rideIsOpen(before) || before.activeSeconds <= 0) return null;
  const ride = { sessionId: before.sessionId, startedAt: before.startedAt, activeSeconds: before.activeSeconds };
  if (after.sessionId === before.sessionId) {
    return after.state === 'pending_save' ? { ...ride, activeSeconds: after.activeSeconds, fate: 'parked' } : null;
  }
  return { ...ride, fate: 'kept' };
}

const BLUETOOTH_ACCESS = '无法访问系统蓝牙（BlueZ）';

/**
 * The Bluetooth service's failures carry the system library's own English
 * text after a Chinese sentence; the rider gets the sentence and what to do,
 * the library's text goes into `detail` for a tooltip.
 */
export function bluetoothErrorText(message: string): { text: string; detail: string | null } {
  if (!message.startsWith(BLUETOOTH_ACCESS)) return { text: message, detail: null };
  const detail = message
    .slice(BLUETOOTH_ACCESS.length)
    .replace(/^\s*·\s*/, '')
    .trim();
  return {
    text: `${BLUETOOTH_ACCESS}。请确认蓝牙服务正在运行（systemctl start bluetooth），再重试。`,
    detail: detail === '' ? null : detail,
  };
}
