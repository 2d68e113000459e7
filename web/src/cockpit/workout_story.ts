// What the panels tell the rider about a workout beyond its state: the
// workout held while slope mode runs, where a slope ride will end, why a
// workout ended that the rider did not stop, and a trainer that has gone
// while it still owes a release. The server decides all of it; these
// functions only read its snapshot and recorder status. Pure.
import type { RecorderStatus, SlotStatus, WorkoutEntry, WorkoutSnapshot } from '../api/types';
import { stageRemaining } from './stages';

/** The details the control tick writes when a workout ends by itself (the server's own texts). */
export const ROUTE_END_DETAIL = '到达路线终点';
const TRAINER_DATA_LOST = '骑行台数据中断';
const TRAINER_WRITE_FAILED = '骑行台指令写入失败';
const RELEASED_ON_RETURN = '骑行台重连后已释放阻力';

/** A structured or free ERG workout waiting while the rider rides the route in slope mode. */
export interface HeldWorkout {
  workoutName: string;
  stageName: string;
  /** Seconds left in the stage and in the whole workout; null for the free workout, which has no end. */
  stageLeft: number | null;
  workoutLeft: number | null;
}

/**
 * The workout a switch to slope has put on hold: only once it has run in ERG
 * (a ride begun in slope mode holds nothing the rider has started).
 */
export function heldWorkout(snapshot: WorkoutSnapshot | null, entry: WorkoutEntry | undefined): HeldWorkout | null {
  if (!snapshot?.busy || snapshot.mode !== 'slope') return null;
  const begun = snapshot.stage > 0 || (snapshot.stageElapsed ?? 0) > 0;
  if (!begun || !entry || entry.id !== snapshot.workoutId) return null;
  const free = entry.duration === 0;
  const stageLeft = free ? null : stageRemaining(snapshot);
  const later = entry.blocks.slice(snapshot.stage + 1).reduce((sum, block) => sum + block.seconds, 0);
  return {
    workoutName: entry.name,
    stageName: snapshot.stageName ?? entry.blocks[snapshot.stage]?.name ?? '',
    stageLeft,
    workoutLeft: stageLeft === null ? null : stageLeft + later,
  };
}

/** Kilometres left until the recorded ride ends by itself (the lap end of a slope ride), or null when it has no end. */
export function rideEndAheadKm(status: RecorderStatus | null, routeKm: number | null): number | null {
  if (!status) return null;
  const t = status.telemetry;
  const end = t.endDistanceKm ?? (t.repeatsRoute ? null : routeKm);
  if (end === null || t.totalDistanceKm === null) return null;
  return Math.max(0, end - t.totalDistanceKm);
}

/** "0.42 km" below 10 km, "12.3 km" above. */
export const kmText = (km: number) => `${km < 10 ? km.toFixed(2) : km.toFixed(1)} km`;

/** The route's end ended the workout: the slope lap end, whether or not the workout was through. */
export const endedAtRouteEnd = (snapshot: WorkoutSnapshot | null) =>
  snapshot?.state === 'completed' && snapshot.detail === ROUTE_END_DETAIL;

/**
 * How a ride that the workout ended came to its end, for the panel and the
 * finish dialog; null when the rider stopped it or nothing ended it.
 */
export function rideEndWords(snapshot: WorkoutSnapshot | null): string | null {
  if (!snapshot || snapshot.state !== 'completed') return null;
  if (!endedAtRouteEnd(snapshot)) return '课表已完成。';
  const results = snapshot.stageResults ?? [];
  const unfinished = results.length > 0 && results.some((result) => result !== 'completed' && result !== 'skipped');
  const begun = snapshot.stage > 0 || (snapshot.stageElapsed ?? 0) > 0;
  if (unfinished && begun && snapshot.workoutName) {
    return `已到路线终点，骑行结束。课表「${snapshot.workoutName}」未完成（停在「${snapshot.stageName ?? ''}」）。`;
  }
  return '已到路线终点，骑行结束。';
}

/** Why the workout stopped when the rider did not stop it, and that the ride goes on; null otherwise. */
export function stopReason(snapshot: WorkoutSnapshot | null): string | null {
  if (snapshot?.state !== 'stopped') return null;
  switch (snapshot.detail) {
    case TRAINER_DATA_LOST:
    case RELEASED_ON_RETURN:
      return '骑行台连接中断过，为安全起见训练已停止，阻力已释放。骑行记录继续，可以重新开始训练。';
    case TRAINER_WRITE_FAILED:
      return '骑行台没有接受指令，为安全起见训练已停止，阻力已释放。骑行记录继续，可以重新开始训练。';
    default:
      return null;
  }
}

/** The trainer's link is down (it reconnects by itself) while a workout still holds it or owes its release. */
export function trainerGone(snapshot: WorkoutSnapshot | null, trainer: SlotStatus | null): boolean {
  const holds = !!snapshot && (snapshot.busy || snapshot.state === 'release-unconfirmed');
  return holds && !!trainer && (trainer.state === 'searching' || trainer.state === 'connecting');
}
