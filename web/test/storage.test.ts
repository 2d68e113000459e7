import { describe, expect, it } from 'vitest';
import type { InterruptedRide } from '../src/api/types';
import {
  DEFAULT_PROFILE,
  KEYS,
  type KeyValueStore,
  documentTitle,
  interruptedRideKey,
  loadCompactPanel,
  loadInterruptedRidesSeen,
  loadPanelOpacity,
  loadPanelShown,
  loadPowerMode,
  loadProfile,
  loadWorkoutMode,
  shownTitle,
  slopeDifficultyShown,
  withRideSeen,
} from '../src/state/storage';

function storeWith(entries: Record<string, string> = {}): KeyValueStore {
  const map = new Map(Object.entries(entries));
  return { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) };
}

const refusing: KeyValueStore = {
  getItem: () => {
    throw new Error('SecurityError');
  },
  setItem: () => {
    throw new Error('QuotaExceededError');
  },
};

describe('defaults of an empty or refusing storage', () => {
  it.each([
    ['empty', storeWith()],
    ['refusing', refusing],
  ])('%s', (_name, store) => {
    expect(loadPowerMode(store)).toBe('avg3');
    expect(loadWorkoutMode(store)).toBe('erg');
    expect(loadPanelShown(store, KEYS.hudMetrics)).toBe(true);
    expect(loadPanelShown(store, KEYS.hudRoute)).toBe(true);
    expect(loadCompactPanel(store)).toBe('metrics');
    expect(loadPanelOpacity(store)).toBe(66);
    expect(loadProfile(store)).toEqual(DEFAULT_PROFILE);
  });
});

describe('stored values', () => {
  it('reads the choices back', () => {
    const store = storeWith({
      [KEYS.powerMode]: 'instant',
      [KEYS.workoutMode]: 'slope',
      [KEYS.hudMetrics]: '0',
      [KEYS.hudRoute]: 'no',
      [KEYS.hudCompactPanel]: 'route',
    });
    expect(loadPowerMode(store)).toBe('instant');
    expect(loadWorkoutMode(store)).toBe('slope');
    expect(loadPanelShown(store, KEYS.hudMetrics)).toBe(false);
    expect(loadPanelShown(store, KEYS.hudRoute)).toBe(true); // only "0" hides
    expect(loadCompactPanel(store)).toBe('route');
  });

  it.each([
    ['45', 45],
    ['10', 30],
    ['120', 95],
    ['66.6', 67],
    ['soft', 66],
    ['', 66],
  ])('panel opacity %j reads as %d', (text, value) => {
    expect(loadPanelOpacity(storeWith({ [KEYS.panelOpacity]: text }))).toBe(value);
  });

  it('takes the stored profile over the defaults, key by key', () => {
    const store = storeWith({ [KEYS.profile]: JSON.stringify({ ftp: 260, weight: '72', title: '午后爬坡' }) });
    const profile = loadProfile(store);
    expect(profile.ftp).toBe(260);
    expect(profile.weight).toBe(70);
    expect(profile.title).toBe('午后爬坡');
  });

  it('survives a damaged profile entry', () => {
    expect(loadProfile(storeWith({ [KEYS.profile]: '{"ftp":' }))).toEqual(DEFAULT_PROFILE);
  });
});

describe('titles', () => {
  it.each([
    ['砾溪', '砾溪 · Torvi'],
    ['', '砾溪 · Torvi'],
    ['  ', '砾溪 · Torvi'],
    ['Torvi', '砾溪 · Torvi'],
    ['周末长距离', '周末长距离'],
  ])('profile title %j gives the page title %j', (title, page) => {
    expect(documentTitle(title)).toBe(page);
  });

  it('shows an empty title as the default', () => {
    expect(shownTitle('')).toBe('砾溪');
  });
});

describe('slope difficulty', () => {
  it.each([
    [0, 0],
    [150, 150],
    [151, 100],
    [-10, 100],
    [Number.NaN, 100],
  ])('stored %d shows as %d', (stored, shown) => {
    expect(slopeDifficultyShown(stored)).toBe(shown);
  });
});

describe('the key a dismissed restart note is kept by', () => {
  const ride: InterruptedRide = {
    sessionId: 'session-2025-03-01_08-15-30',
    csvFile: 'session-2025-03-01_08-15-30.csv',
    parked: false,
    waiting: false,
    startedAt: null,
    activeSeconds: 3,
    unreadableFile: null,
    unreadableFileMtimeMs: null,
    unreadableFileSize: null,
  };
  const unnamed = (file: string, mtimeMs: number | null, size: number | null): InterruptedRide => ({
    ...ride,
    sessionId: null,
    csvFile: null,
    parked: true,
    waiting: true,
    unreadableFile: file,
    unreadableFileMtimeMs: mtimeMs,
    unreadableFileSize: size,
  });

  it('is the ride’s session, as an older version kept it', () => {
    expect(interruptedRideKey(ride)).toBe('session-2025-03-01_08-15-30');
  });

  it('tells apart two rides whose records of one name could not be read, and keeps one moved aside', () => {
    const first = unnamed('/data/pending-ride.json', 1740788130123, 143);
    const second = unnamed('/data/pending-ride.json', 1740788190456, 143);
    expect(interruptedRideKey(first)).not.toBe(interruptedRideKey(second));
    expect(interruptedRideKey(unnamed('/data/pending-ride.1.json', 1740788130123, 143))).toBe(
      interruptedRideKey(first),
    );
    // Without a stamp the file's path tells it.
    expect(interruptedRideKey(unnamed('/data/pending-ride.1.json', null, null))).not.toBe(
      interruptedRideKey(unnamed('/data/pending-ride.json', null, null)),
    );
    // A ride whose CSV could not be read is not the same note as the ride once it reads.
    const csvUnreadable = { ...ride, unreadableFile: '/data/x.csv', unreadableFileMtimeMs: 5, unreadableFileSize: 9 };
    expect(interruptedRideKey(csvUnreadable)).not.toBe(interruptedRideKey(ride));
  });

  it.each<[string, string | null, string[]]>([
    ['nothing', null, []],
    ['the one key of an older version', 'session-2025-03-01_08-15-30', ['session-2025-03-01_08-15-30']],
    ['the old key of a record', '/data/pending-ride.json', ['/data/pending-ride.json']],
    ['a list', '["a","b"]', ['a', 'b']],
    ['a list with what is no key', '["a",3,null,"b"]', ['a', 'b']],
  ])('dismissed, read back from %s', (_name, stored, keys) => {
    const store = stored === null ? storeWith() : storeWith({ [KEYS.interruptedRideSeen]: stored });
    expect(loadInterruptedRidesSeen(store)).toEqual(keys);
  });

  it('keeps each dismissed note once, the newest within a bound', () => {
    expect(withRideSeen(['a', 'b'], 'a')).toEqual(['b', 'a']);
    let seen: string[] = [];
    for (let i = 0; i < 100; i++) seen = withRideSeen(seen, `k${i}`);
    expect(seen.length).toBeLessThan(100);
    expect(seen.at(-1)).toBe('k99');
    const stored = storeWith({
      [KEYS.interruptedRideSeen]: JSON.stringify(Array.from({ length: 100 }, (_, i) => `k${i}`)),
    });
    expect(loadInterruptedRidesSeen(stored)).toEqual(seen);
  });
});
