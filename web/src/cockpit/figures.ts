// The figures of the live cockpit, computed from the live state document and
// the rider profile. Pure functions: no DOM, no fetch.
import type { LiveReadings, RideSummary, SlotState, WorkoutSnapshot, WorkoutStateName } from '../api/types';
import type { PowerMode } from '../state/storage';
import { endedAtRouteEnd } from './workout_story';

export interface Band {
  zone: string;
  label: string;
}

const POWER_BANDS: { zone: string; label: string; upper: number }[] = [
  { zone: 'Z1', label: '恢复', upper: 0.55 },
  { zone: 'Z2', label: '耐力', upper: 0.75 },
  { zone: 'Z3', label: '节奏', upper: 0.9 },
  { zone: 'Z4', label: '阈值', upper: 1.05 },
  { zone: 'Z5', label: '最大摄氧', upper: 1.2 },
  { zone: 'Z6', label: '无氧', upper: 1.5 },
  { zone: 'Z7', label: '冲刺', upper: Infinity },
];

const HEART_BANDS: { zone: string; label: string; upper: number }[] = [
  { zone: 'Z1', label: '恢复', upper: 0.6 },
  { zone: 'Z2', label: '有氧', upper: 0.7 },
  { zone: 'Z3', label: '强化', upper: 0.8 },
  { zone: 'Z4', label: '阈值', upper: 0.9 },
  { zone: 'Z5', label: '极限', upper: Infinity },
];

const CADENCE_BANDS: { zone: string; label: string; upper: number }[] = [
  { zone: 'C1', label: '重齿', upper: 65 },
  { zone: 'C2', label: '偏慢', upper: 80 },
  { zone: 'C3', label: '最佳', upper: 95 },
  { zone: 'C4', label: '高踏频', upper: 105 },
  { zone: 'C5', label: '冲刺', upper: Infinity },
];

function firstBelow(bands: { zone: string; label: string; upper: number }[], value: number): Band {
  const band = bands.find((b) => value < b.upper) ?? bands[bands.length - 1];
  return { zone: band.zone, label: band.label };
}

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

/** Instant power or its 3-second mean, as the rider chose. */
export function shownPower(live: LiveReadings | null, mode: PowerMode): number | null {
  if (!live) return null;
  const value = mode === 'instant' ? live.power : live.power3s;
  return isNumber(value) ? value : null;
}

/** Watts per kilogram to two decimals, as text. */
export function wattsPerKg(power: number | null, weightKg: number): string | null {
  if (power === null || !isNumber(weightKg) || weightKg <= 0) return null;
  return (power / weightKg).toFixed(2);
}

/** An FTP below 60 W would make every effort look like a sprint. */
export const bandFtp = (ftp: number) => Math.max(60, isNumber(ftp) ? ftp : 0);
export const bandMaxHr = (maxHr: number) => Math.max(130, isNumber(maxHr) ? maxHr : 0);

export function powerBand(power: number | null, ftp: number): Band | null {
  if (power === null) return null;
  return firstBelow(POWER_BANDS, power / bandFtp(ftp));
}

export function heartBand(heartRate: number | null, maxHr: number): Band | null {
  if (!isNumber(heartRate)) return null;
  return firstBelow(HEART_BANDS, heartRate / bandMaxHr(maxHr));
}

export function heartPercent(heartRate: number | null, maxHr: number): number | null {
  if (!isNumber(heartRate)) return null;
  return Math.round((heartRate / bandMaxHr(maxHr)) * 100);
}

/**
 * What a sensor's figure says in words while its link is down (the top bar's
 * amber or red chip, which a phone does not show): "心率带重连中"; null while it
 * is connected, or was never asked to be.
 */
export function linkDownWords(label: string, state: SlotState | null | undefined): string | null {
  switch (state) {
    case 'searching':
      return `${label}重连中`;
    case 'connecting':
      return `${label}连接中`;
    case 'failed':
      return `${label}连接失败`;
    default:
      return null;
  }
}

export function cadenceBand(cadence: number | null): Band | null {
  if (!isNumber(cadence) || cadence <= 0) return null;
  return firstBelow(CADENCE_BANDS, cadence);
}

/** Newton metres at the crank, only while the power is fresh and the rider pedals. */
export function torqueNm(live: LiveReadings | null): number | null {
  if (!live || !live.powerFresh || !isNumber(live.power) || !isNumber(live.cadence) || live.cadence <= 0) return null;
  return live.power / ((2 * Math.PI * live.cadence) / 60);
}

/** Left and right share of the power; the ride's mean stands in while no power comes. */
export function balance(
  live: LiveReadings | null,
  summary: RideSummary | null,
): { left: number; right: number } | null {
  let left: number | null = null;
  if (live && isNumber(live.balanceLeft)) left = Math.round(live.balanceLeft);
  else if (!live?.powerFresh && summary && isNumber(summary.avgBalanceLeft)) left = Math.round(summary.avgBalanceLeft);
  if (left === null) return null;
  return { left, right: 100 - left };
}

const WORKOUT_STATE_LABELS: Partial<Record<WorkoutStateName, string>> = {
  idle: '等待连接骑行台',
  connecting: '正在连接骑行台',
  pedaling: '等待踩踏自动开始',
  arming: '正在设定起始功率',
  running: '训练进行中',
  stopping: '正在停止训练',
  releasing: '正在释放阻力',
  paused: '训练已暂停',
  completed: '课表已完成',
  stopped: '已停止训练',
  failed: '未能开始训练',
  'release-unconfirmed': '退出未确认 · 请重试',
};

/**
 * The state line of the workout: what to press once the trainer is ready and
 * the rider only has to press `startLabel`. A workout held while the rider
 * rides the road is not the one running, and a slope ride that reached its
 * route's end has completed the route, not the workout.
 */
export function workoutStateLabel(workout: WorkoutSnapshot | null, startLabel: string | null = null): string {
  if (!workout) return '';
  if (workout.state === 'idle' && startLabel) return `准备就绪 · 点「${startLabel}」开始`;
  if (workout.busy && workout.waitReason === 'hold-marker') return '正在等待磁盘写入骑行台安全标记';
  if (workout.state === 'running' && workout.mode === 'slope') return '坡度模拟进行中';
  if (endedAtRouteEnd(workout)) return '已到路线终点';
  return WORKOUT_STATE_LABELS[workout.state] ?? workout.detail ?? '';
}

/** A workout state that is a failure, drawn as one: a start that did not happen, a release not confirmed. */
export const workoutStateFailed = (workout: WorkoutSnapshot | null): boolean =>
  workout?.state === 'failed' || workout?.state === 'release-unconfirmed';

/** Slope difficulty choices: 0 to 150 % in steps of 10. */
export const SLOPE_DIFFICULTY_STEPS: readonly number[] = Array.from({ length: 16 }, (_, i) => i * 10);
