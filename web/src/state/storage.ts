// Settings kept in the browser's local storage: their keys, defaults and the
// rules for reading back what an older version or a hand edit left there.
// Takes any Storage-like object so the rules test without a browser.
import type { InterruptedRide, Profile, WorkoutMode } from '../api/types';

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export const KEYS = {
  profile: 'cycling-profile',
  powerMode: 'cycling-power-mode',
  workoutMode: 'cycling-workout-mode',
  hudMetrics: 'cycling-hud-metrics',
  hudRoute: 'cycling-hud-route',
  hudCompactPanel: 'cycling-hud-compact-panel',
  panelOpacity: 'torvi.hudGlassOpacity',
  analyticsPowerOnly: 'torvi.analytics.powerOnly',
  /** The interrupted rides whose notes the rider has dismissed here (`interruptedRideKey`), a JSON list. */
  interruptedRideSeen: 'torvi.interruptedRideSeen',
} as const;

export type PowerMode = 'instant' | 'avg3';
export type CompactPanel = 'metrics' | 'route' | 'none';

export const DEFAULT_TITLE = '砾溪';
/** Titles earlier versions stored as their default; shown as today's default. */
const OLD_DEFAULT_TITLES = ['Torvi', '砾溪 · Torvi'];

export const DEFAULT_PROFILE: Profile = {
  ftp: 200,
  weight: 70,
  maxHr: 190,
  restHr: 55,
  wheelCircumferenceMm: 2100,
  title: DEFAULT_TITLE,
  heartName: '心率带',
  powerName: '曲柄平衡',
  slopeDifficultyPct: 100,
  autoDetectTraining: true,
};

export const OPACITY_MIN = 30;
export const OPACITY_MAX = 95;
export const OPACITY_DEFAULT = 66;
export const OPACITY_PRESETS = [
  { value: 45, label: '通透' },
  { value: 66, label: '标准' },
  { value: 90, label: '实底' },
] as const;

export const SLOPE_DIFFICULTY_DEFAULT = 100;

function read(store: KeyValueStore, key: string): string | null {
  try {
    return store.getItem(key);
  } catch {
    return null; // storage switched off or full: behave as if empty
  }
}

/** The dismissed notes kept: the newest, far more than the rides a start ever tells. */
const MAX_SEEN_RIDES = 32;

/** The keys of the dismissed notes, oldest first; an older version kept one key as it was. */
export function loadInterruptedRidesSeen(store: KeyValueStore): string[] {
  const text = read(store, KEYS.interruptedRideSeen);
  if (text === null || text === '') return [];
  try {
    const keys: unknown = JSON.parse(text);
    if (Array.isArray(keys)) return keys.filter((k): k is string => typeof k === 'string').slice(-MAX_SEEN_RIDES);
  } catch {
    // One key of an older version.
  }
  return [text];
}

/** `seen` with `key` added as the newest, within the bound. */
export const withRideSeen = (seen: readonly string[], key: string): string[] =>
  [...seen.filter((k) => k !== key), key].slice(-MAX_SEEN_RIDES);

/**
 * What an interrupted ride's note is dismissed by: its session; for a ride
 * whose file could not be read, also when that file changed and its size,
 * which tell apart two records of the same name and stay when it is moved
 * aside (its path then when they are unknown).
 */
export function interruptedRideKey(ride: InterruptedRide): string {
  if (ride.unreadableFile === null) return ride.sessionId ?? '';
  const stamp =
    ride.unreadableFileMtimeMs === null
      ? ride.unreadableFile
      : `${ride.unreadableFileMtimeMs}:${ride.unreadableFileSize ?? ''}`;
  return `${ride.sessionId ?? ''}@${stamp}`;
}

function write(store: KeyValueStore, key: string, value: string): void {
  try {
    store.setItem(key, value);
  } catch {
    // Nothing to do: the setting lasts for this page only.
  }
}

/** The title to show: empty or an older default counts as today's default. */
export function shownTitle(title: unknown): string {
  if (typeof title !== 'string') return DEFAULT_TITLE;
  const trimmed = title.trim();
  if (trimmed === '' || OLD_DEFAULT_TITLES.includes(trimmed)) return DEFAULT_TITLE;
  return title;
}

/** The document title follows the profile title. */
export function documentTitle(title: unknown): string {
  const shown = shownTitle(title);
  return shown === DEFAULT_TITLE ? '砾溪 · Torvi' : shown;
}

/** A stored slope difficulty off the 0–150 % scale shows as 100 %. */
export function slopeDifficultyShown(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0 || value > 150) return SLOPE_DIFFICULTY_DEFAULT;
  return value;
}

/** The profile stored by an earlier visit, over the defaults for what it lacks. */
export function loadProfile(store: KeyValueStore): Profile {
  const text = read(store, KEYS.profile);
  let stored: Record<string, unknown> = {};
  if (text) {
    try {
      const parsed: unknown = JSON.parse(text);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) stored = parsed as Record<string, unknown>;
    } catch {
      // A damaged entry is replaced by the next answer of the server.
    }
  }
  const profile: Profile = { ...DEFAULT_PROFILE };
  for (const key of Object.keys(DEFAULT_PROFILE) as (keyof Profile)[]) {
    if (typeof stored[key] === typeof DEFAULT_PROFILE[key])
      (profile as unknown as Record<string, unknown>)[key] = stored[key];
  }
  profile.title = shownTitle(profile.title);
  return profile;
}

export function saveProfile(store: KeyValueStore, profile: Profile): void {
  write(store, KEYS.profile, JSON.stringify(profile));
}

export function loadPowerMode(store: KeyValueStore): PowerMode {
  return read(store, KEYS.powerMode) === 'instant' ? 'instant' : 'avg3';
}

export function loadWorkoutMode(store: KeyValueStore): WorkoutMode {
  return read(store, KEYS.workoutMode) === 'slope' ? 'slope' : 'erg';
}

/** "0" hides a panel; anything else, absence included, shows it. */
export function loadPanelShown(store: KeyValueStore, key: typeof KEYS.hudMetrics | typeof KEYS.hudRoute): boolean {
  return read(store, key) !== '0';
}

export function loadCompactPanel(store: KeyValueStore): CompactPanel {
  const value = read(store, KEYS.hudCompactPanel);
  return value === 'route' || value === 'none' ? value : 'metrics';
}

export function clampOpacity(value: number): number {
  if (!Number.isFinite(value)) return OPACITY_DEFAULT;
  return Math.min(OPACITY_MAX, Math.max(OPACITY_MIN, Math.round(value)));
}

export function loadPanelOpacity(store: KeyValueStore): number {
  const text = read(store, KEYS.panelOpacity);
  if (text === null || text.trim() === '') return OPACITY_DEFAULT;
  return clampOpacity(Number(text));
}

/** Only "1" turns the power-only filter of the fitness trends on. */
export function loadAnalyticsPowerOnly(store: KeyValueStore): boolean {
  return read(store, KEYS.analyticsPowerOnly) === '1';
}

export function saveSetting(store: KeyValueStore, key: string, value: string): void {
  write(store, key, value);
}
