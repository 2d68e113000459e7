import { describe, expect, it } from 'vitest';
import type { RouteEntry } from '../src/api/types';
import { describeRoute, groupRoutes, previewPoints } from '../src/map/route_choice';

const entry = (id: string, extra: Partial<RouteEntry> = {}): RouteEntry => ({
  id,
  name: id,
  distanceKm: 1,
  climbM: 10,
  pointCount: 2,
  preview: [],
  ...extra,
});

describe('groupRoutes', () => {
  it('splits built-in routes from local GPX and Strava ones, keeping the order', () => {
    const groups = groupRoutes([
      entry('jietaisi'),
      entry('gpx-2'),
      entry('strava-9'),
      entry('laoshan'),
      entry('gpx-1'),
      entry('other', { source: 'strava' }),
    ]);
    expect(groups.builtIn.map((r) => r.id)).toEqual(['jietaisi', 'laoshan']);
    expect(groups.localGpx.map((r) => r.id)).toEqual(['gpx-2', 'gpx-1']);
    expect(groups.strava.map((r) => r.id)).toEqual(['strava-9', 'other']);
  });
});

describe('describeRoute', () => {
  it.each([
    ['both', 4.6114, 184.6, '4.6 km · 爬升 185 m'],
    ['no climb', 12, null, '12.0 km'],
    ['nothing known', null, null, ''],
  ])('%s', (_name, distanceKm, climbM, text) => {
    expect(describeRoute({ distanceKm, climbM })).toBe(text);
  });
});

describe('previewPoints', () => {
  it('fits the longer side into the box, north up and centred', () => {
    // Due north 0.02° then east 0.01° at the equator: 20 units tall, 10 wide.
    expect(
      previewPoints(
        [
          [0, 0],
          [0.02, 0],
          [0.02, 0.01],
        ],
        40,
        40,
        0,
      ),
    ).toBe('10,40 10,0 30,0');
  });
  it('draws a single point in the middle and nothing for no points', () => {
    expect(previewPoints([[30, 120]], 40, 20)).toBe('20,10');
    expect(previewPoints([], 40, 20)).toBe('');
  });
});
