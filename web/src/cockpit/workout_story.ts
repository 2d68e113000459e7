// What the panels tell the rider about a workout beyond its state: the
// workout held while slope mode runs, where a slope ride will end, why a
// workout ended that the rider did not stop, and a trainer that has gone
// while it still owes a release. The server decides all of it; these
// functions only read its snapshot and recorder status, and why a workout
// ended only from its typed end reason. Pure.
import type { EndReason, RecorderStatus, SlotStatus, WorkoutEntry, WorkoutSnapshot } from '../api/types';
import { stageRemaining } from './stages';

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

/** A switch to slope says first that the ride will end when its end is closer than this, in seconds. */
export const SLOPE_SWITCH_WARNING_S = 60;

/** Where a switch to slope mode would end the ride: `endKm` in ridden km, `km` and `seconds` from here. */
export interface SlopeSwitchEnd {
  /** The total distance the ride would end at; the switch names it when it is a lap end. */
  endKm: number;
  km: number;
  seconds: number;
  lap: boolean;
}

/**
 * Where a switch to slope mode would end the ride, and in how many seconds
 * at the current speed: the end of the lap the rider is on, or the route's
 * end on a route ridden once. The program moves the rider once a second and
 * the page hears of it later still, so a lap end the rider reaches within
 * the next second (or less than half a metre past it) is behind the rider
 * before an answer could reach the program: the switch meets the next lap's
 * end then, and says so. Null while the rider stands still.
 */
export function slopeSwitchEnd(status: RecorderStatus | null, routeKm: number | null): SlopeSwitchEnd | null {
  const t = status?.telemetry;
  if (!t || !routeKm || !(routeKm > 0) || t.totalDistanceKm === null || !(t.speedKmh && t.speedKmh > 0)) return null;
  const total = t.totalDistanceKm;
  let end = routeKm;
  if (t.repeatsRoute) {
    const reached = total + t.speedKmh / 3600;
    end = (Math.floor(reached / routeKm) + 1) * routeKm;
    if (end - reached < 0.0005) end += routeKm;
  }
  const km = Math.max(0, end - total);
  return { endKm: end, km, seconds: (km / t.speedKmh) * 3600, lap: t.repeatsRoute };
}

/** "0.42 km" below 10 km, "12.3 km" above. */
export const kmText = (km: number) => `${km < 10 ? km.toFixed(2) : km.toFixed(1)} km`;

/**
 * What ended the workout, once it has ended and its trainer has let go; null
 * while it runs or owes its release, after a pause, and with nothing to show.
 */
export function endReason(snapshot: WorkoutSnapshot | null): EndReason | null {
  const ended = snapshot?.state === 'completed' || snapshot?.state === 'stopped' || snapshot?.state === 'failed';
  return ended ? (snapshot.endReason ?? null) : null;
}

/** The route's end ended the workout: the slope lap end, whether or not the workout was through. */
export const endedAtRouteEnd = (snapshot: WorkoutSnapshot | null) => endReason(snapshot) === 'route-end';

/**
 * How a ride that the workout ended came to its end, for the panel and the
 * finish dialog; null when the rider stopped it or nothing ended it.
 */
export function rideEndWords(snapshot: WorkoutSnapshot | null): string | null {
  const reason = endReason(snapshot);
  if (reason === 'workout-done') return '课表已完成。';
  if (reason !== 'route-end' || !snapshot) return null;
  const results = snapshot.stageResults ?? [];
  const unfinished = results.length > 0 && results.some((result) => result !== 'completed' && result !== 'skipped');
  const begun = snapshot.stage > 0 || (snapshot.stageElapsed ?? 0) > 0;
  if (unfinished && begun && snapshot.workoutName) {
    return `已到路线终点，骑行结束。课表「${snapshot.workoutName}」未完成（停在「${snapshot.stageName ?? ''}」）。`;
  }
  return '已到路线终点，骑行结束。';
}

/**
 * Why the workout stopped when the rider did not stop it, and that the ride
 * goes on (its record may read paused until the rider pedals again); null otherwise.
 */
export function stopReason(snapshot: WorkoutSnapshot | null): string | null {
  switch (endReason(snapshot)) {
    case 'trainer-lost':
      return '骑行台连接中断过，为安全起见训练已停止，阻力已释放。这次骑行没有结束，可以重新开始训练。';
    case 'trainer-refused':
      return '骑行台没有接受指令，为安全起见训练已停止，阻力已释放。这次骑行没有结束，可以重新开始训练。';
    case 'program-stalled': {
      const seconds = snapshot?.stalledSeconds;
      const unheard = typeof seconds === 'number' ? `有 ${seconds} 秒` : '有一段时间';
      return `程序${unheard}没有运行（电脑休眠或过忙），收不到骑行台数据，为安全起见训练已停止，阻力已释放。这次骑行没有结束，可以重新开始训练。`;
    }
    case 'hold-marker-unwritten': {
      const folder = snapshot?.dataFolder ? `数据文件夹 ${snapshot.dataFolder} ` : '数据文件夹';
      const outcome = snapshot?.state === 'failed' ? '训练没有开始' : '训练已停止';
      return `${folder}没能及时写入骑行台的安全标记，为安全起见没有向骑行台下发阻力，${outcome}。请检查这个文件夹所在的磁盘是否已满、能否写入，然后重新开始训练。`;
    }
    default:
      return null;
  }
}

/**
 * What every panel says of a workout that ended by itself, under its state:
 * why it stopped, or that the route's end ended the ride; null otherwise.
 */
export const workoutOutcome = (snapshot: WorkoutSnapshot | null): string | null =>
  stopReason(snapshot) ?? (endedAtRouteEnd(snapshot) ? rideEndWords(snapshot) : null);

/** The trainer's link is down (it reconnects by itself) while a workout still holds it or owes its release. */
export function trainerGone(snapshot: WorkoutSnapshot | null, trainer: SlotStatus | null): boolean {
  const holds = !!snapshot && (snapshot.busy || snapshot.state === 'release-unconfirmed');
  return holds && !!trainer && (trainer.state === 'searching' || trainer.state === 'connecting');
}
