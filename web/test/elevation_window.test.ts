import { describe, expect, it } from 'vitest';
import {
  clampZoom,
  elevationAt,
  elevationWindow,
  gradeAheadPct,
  heightRange,
  profileSlice,
  readProfile,
  ZOOM_SPANS_KM,
  type ProfilePoint,
} from '../src/map/elevation_window';

const profile: ProfilePoint[] = [
  [0, 100],
  [1, 150],
  [2, 150],
  [4, 110],
];

describe('elevationWindow', () => {
  it.each([
    ['rider 30 % into the window', 10, 5, 2, 4.4, 6.4],
    ['slid to the start', 10, 0.2, 2, 0, 2],
    ['slid to the finish', 10, 9.9, 2, 8, 10],
    ['rider past the finish', 10, 14, 2, 8, 10],
    ['whole route when the span is longer', 3, 1, 5, 0, 3],
    ['whole route for the widest zoom', 10, 5, Infinity, 0, 10],
    ['empty route', 0, 0, 2, 0, 0],
    ['rider position unknown', 10, Number.NaN, 2, 0, 2],
  ])('%s', (_name, length, center, span, start, end) => {
    const w = elevationWindow(length, center, span);
    expect(w.startKm).toBeCloseTo(start, 9);
    expect(w.endKm).toBeCloseTo(end, 9);
  });

  it('keeps zoom steps inside the list', () => {
    expect(clampZoom(-1)).toBe(0);
    expect(clampZoom(99)).toBe(ZOOM_SPANS_KM.length - 1);
  });
});

describe('elevationAt and profileSlice', () => {
  it.each([
    ['start', 0, 100],
    ['interpolated', 0.5, 125],
    ['held before the start', -1, 100],
    ['held after the finish', 5, 110],
    ['interpolated on the descent', 3, 130],
  ])('%s', (_name, km, m) => {
    expect(elevationAt(profile, km)).toBeCloseTo(m, 9);
  });

  it('cuts the profile at the window edges with interpolated ends', () => {
    expect(profileSlice(profile, { startKm: 0.5, endKm: 3 })).toEqual([
      [0.5, 1, 2, 3],
      [125, 150, 150, 130],
    ]);
  });

  it('gives empty columns for an empty profile', () => {
    expect(profileSlice([], { startKm: 0, endKm: 1 })).toEqual([[], []]);
    expect(elevationAt([], 1)).toBeNull();
  });
});

describe('heightRange', () => {
  it('pads a climb by 15 %', () => {
    expect(heightRange([100, 200])).toEqual({ min: 92.5, max: 207.5 });
  });
  it('keeps a flat road at least the minimum height tall', () => {
    const r = heightRange([50, 52]);
    expect(r.max - r.min).toBeCloseTo(30 * 1.15, 9);
    expect((r.max + r.min) / 2).toBeCloseTo(51, 9);
  });
});

describe('gradeAheadPct', () => {
  it.each([
    ['climbing', 0, 1, 5],
    ['descending', 2, 2, -2],
    ['cut at the finish', 3, 5, -2],
    ['nothing left ahead', 4, 1, null],
  ])('%s', (_name, km, ahead, pct) => {
    const g = gradeAheadPct(profile, km, ahead);
    if (pct === null) expect(g).toBeNull();
    else expect(g).toBeCloseTo(pct, 9);
  });
});

describe('readProfile', () => {
  it('keeps only pairs of finite numbers', () => {
    expect(readProfile([[0, 1], [1, '2'], [2], [3, Infinity], [4, 5]])).toEqual([
      [0, 1],
      [4, 5],
    ]);
    expect(readProfile(null)).toEqual([]);
  });
});
