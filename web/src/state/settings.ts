// The interface's own settings, kept in local storage under the keys of
// storage.ts; each is a signal that writes itself back when changed.
import { effect, signal, type Signal } from '@preact/signals';
import type { WorkoutMode } from '../api/types';
import {
  KEYS,
  type CompactPanel,
  type KeyValueStore,
  type PowerMode,
  clampOpacity,
  loadAnalyticsPowerOnly,
  loadInterruptedRidesSeen,
  loadCompactPanel,
  loadPanelOpacity,
  loadPanelShown,
  loadPowerMode,
  loadWorkoutMode,
  saveSetting,
} from './storage';

const memory = new Map<string, string>();
const memoryStore: KeyValueStore = {
  getItem: (key) => memory.get(key) ?? null,
  setItem: (key, value) => void memory.set(key, value),
};

/** The page's local storage, or a map for this page when the browser refuses it. */
export function browserStore(): KeyValueStore {
  try {
    return window.localStorage ?? memoryStore;
  } catch {
    return memoryStore;
  }
}

function persisted<T>(key: string, initial: T, text: (value: T) => string): Signal<T> {
  const s = signal(initial);
  let first = true;
  effect(() => {
    const value = text(s.value);
    if (first) {
      first = false;
      return;
    }
    saveSetting(browserStore(), key, value);
  });
  return s;
}

const store = browserStore();
export const powerMode = persisted<PowerMode>(KEYS.powerMode, loadPowerMode(store), (v) => v);
export const workoutMode = persisted<WorkoutMode>(KEYS.workoutMode, loadWorkoutMode(store), (v) => v);
export const metricsPanelShown = persisted(KEYS.hudMetrics, loadPanelShown(store, KEYS.hudMetrics), (v) =>
  v ? '1' : '0',
);
export const routePanelShown = persisted(KEYS.hudRoute, loadPanelShown(store, KEYS.hudRoute), (v) => (v ? '1' : '0'));
export const compactPanel = persisted<CompactPanel>(KEYS.hudCompactPanel, loadCompactPanel(store), (v) => v);
export const panelOpacity = persisted(KEYS.panelOpacity, loadPanelOpacity(store), (v) => String(clampOpacity(v)));
export const analyticsPowerOnly = persisted(KEYS.analyticsPowerOnly, loadAnalyticsPowerOnly(store), (v) =>
  v ? '1' : '0',
);
/** The keys of the interrupted rides whose notes the rider dismissed in this browser. */
export const interruptedRidesSeen = persisted(KEYS.interruptedRideSeen, loadInterruptedRidesSeen(store), (v) =>
  JSON.stringify(v),
);
