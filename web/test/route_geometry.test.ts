import { describe, expect, it } from 'vitest';
import {
  bearingDeg,
  headingAtKm,
  nearestRotation,
  positionAtKm,
  trackBounds,
  readTrack,
  type TrackPoint,
} from '../src/map/route_geometry';

// Three points going north then east, 1 km apart in km (not true distances).
const track: TrackPoint[] = [
  [40.0, 116.0, 0],
  [40.01, 116.0, 1],
  [40.01, 116.02, 2],
];

describe('positionAtKm', () => {
  it.each([
    ['start', 0, [40.0, 116.0]],
    ['interpolated inside the first segment', 0.25, [40.0025, 116.0]],
    ['on a point', 1, [40.01, 116.0]],
    ['interpolated inside the second segment', 1.5, [40.01, 116.01]],
    ['held before the start', -3, [40.0, 116.0]],
    ['held after the finish', 9, [40.01, 116.02]],
  ] as const)('%s', (_name, km, expected) => {
    const p = positionAtKm(track, km)!;
    expect(p[0]).toBeCloseTo(expected[0], 9);
    expect(p[1]).toBeCloseTo(expected[1], 9);
  });

  it('gives nothing for an empty track or a km that is not a number', () => {
    expect(positionAtKm([], 1)).toBeNull();
    expect(positionAtKm(track, Number.NaN)).toBeNull();
  });

  it('does not divide by a zero-length segment of repeated km', () => {
    const repeated: TrackPoint[] = [
      [1, 2, 0],
      [1, 2, 0],
      [3, 4, 0],
    ];
    expect(positionAtKm(repeated, 0)).toEqual([3, 4]);
  });
});

describe('bearing and heading', () => {
  it.each([
    ['north', [0, 0], [1, 0], 0],
    ['east', [0, 0], [0, 1], 90],
    ['south', [1, 0], [0, 0], 180],
    ['west', [0, 1], [0, 0], 270],
  ] as const)('%s', (_name, from, to, deg) => {
    expect(bearingDeg(from, to)).toBeCloseTo(deg, 6);
  });

  it('follows the road and turns round on a lap ridden backwards', () => {
    expect(headingAtKm(track, 0.5, 1)).toBeCloseTo(0, 6);
    expect(headingAtKm(track, 1.5, 1)).toBeCloseTo(90, 1);
    expect(headingAtKm(track, 1.5, -1)).toBeCloseTo(270, 1);
  });

  it('has no heading on a track without length', () => {
    expect(headingAtKm([[1, 2, 0]], 0, 1)).toBeNull();
    expect(
      headingAtKm(
        [
          [1, 2, 0],
          [1, 2, 1],
        ],
        0.5,
        1,
      ),
    ).toBeNull();
  });
});

describe('trackBounds', () => {
  it('holds every point', () => {
    expect(trackBounds(track)).toEqual([
      [40.0, 116.0],
      [40.01, 116.02],
    ]);
  });
  it('is null for an empty track', () => {
    expect(trackBounds([])).toBeNull();
  });
});

describe('nearestRotation', () => {
  it.each([
    ['straight on', 10, 30, 30],
    ['across north clockwise', 350, 10, 370],
    ['across north anticlockwise', 10, 350, -10],
    ['after several turns', 725, 0, 720],
    ['half a turn goes one fixed way', 0, 180, -180],
  ])('%s', (_name, current, target, expected) => {
    expect(nearestRotation(current, target)).toBeCloseTo(expected, 9);
  });
});

describe('readTrack', () => {
  it('keeps only triples of finite numbers', () => {
    expect(readTrack([[1, 2, 0], [1, 'x', 1], [3, 4], null, [5, 6, 2, 9], [7, 8, null]])).toEqual([
      [1, 2, 0],
      [5, 6, 2],
    ]);
    expect(readTrack(undefined)).toEqual([]);
    expect(readTrack({ length: 1 })).toEqual([]);
  });
});
