// Geometry of a route's track for the map: where the rider stands at a
// distance, which way the road runs there, and the box that holds the route.
// Track points are [latitude, longitude, km] with km ascending, as the route
// detail sends them.

export type TrackPoint = readonly [lat: number, lon: number, km: number];
export type LatLon = readonly [lat: number, lon: number];
export type Bounds = readonly [south_west: LatLon, north_east: LatLon];

// Index of the last point whose km is at most `km` (0 when km lies before the start).
function segmentStart(track: readonly TrackPoint[], km: number): number {
  let lo = 0;
  let hi = track.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (track[mid]![2] <= km) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The point on the track at `km`, interpolated between its neighbours and
// held at the ends; null for an empty track or a km that is not a number.
export function positionAtKm(track: readonly TrackPoint[], km: number): LatLon | null {
  if (track.length === 0 || !Number.isFinite(km)) return null;
  const i = segmentStart(track, km);
  const a = track[i]!;
  const b = track[i + 1];
  if (!b || km <= a[2]) return [a[0], a[1]];
  const span = b[2] - a[2];
  const t = span > 0 ? Math.min(1, (km - a[2]) / span) : 0;
  return [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t];
}

// Initial compass bearing from one point to another, degrees clockwise from north in [0, 360).
export function bearingDeg(from: LatLon, to: LatLon): number {
  const rad = Math.PI / 180;
  const phi1 = from[0] * rad;
  const phi2 = to[0] * rad;
  const dLon = (to[1] - from[1]) * rad;
  const y = Math.sin(dLon) * Math.cos(phi2);
  const x = Math.cos(phi1) * Math.sin(phi2) - Math.sin(phi1) * Math.cos(phi2) * Math.cos(dLon);
  const deg = Math.atan2(y, x) / rad;
  return (deg + 360) % 360;
}

// The direction of travel at `km`: the bearing across a short stretch around
// the rider (so single noisy points do not swing it), reversed while a lap is
// ridden backwards (direction -1). Null when the stretch has no length.
export function headingAtKm(
  track: readonly TrackPoint[],
  km: number,
  direction: number,
  stretchKm = 0.05,
): number | null {
  if (track.length < 2 || !Number.isFinite(km)) return null;
  const back = positionAtKm(track, km - stretchKm);
  const ahead = positionAtKm(track, km + stretchKm);
  if (!back || !ahead || (back[0] === ahead[0] && back[1] === ahead[1])) return null;
  const forward = bearingDeg(back, ahead);
  return direction < 0 ? (forward + 180) % 360 : forward;
}

// The smallest box holding every point; null for an empty track.
export function trackBounds(track: readonly TrackPoint[]): Bounds | null {
  if (track.length === 0) return null;
  let south = Infinity;
  let west = Infinity;
  let north = -Infinity;
  let east = -Infinity;
  for (const [lat, lon] of track) {
    south = Math.min(south, lat);
    north = Math.max(north, lat);
    west = Math.min(west, lon);
    east = Math.max(east, lon);
  }
  return [
    [south, west],
    [north, east],
  ];
}

// The rotation to apply next so the map turns the short way round: the
// equivalent of `targetDeg` nearest to `currentDeg` (which may lie outside 0…360
// after earlier turns), so a CSS transition from 350° to 10° turns 20°, not 340°.
export function nearestRotation(currentDeg: number, targetDeg: number): number {
  const delta = ((((targetDeg - currentDeg) % 360) + 540) % 360) - 180;
  return currentDeg + delta;
}

// The track of a route detail as sent by the server, keeping only
// well-formed [lat, lon, km] triples of finite numbers.
export function readTrack(value: unknown): TrackPoint[] {
  if (!Array.isArray(value)) return [];
  const points: TrackPoint[] = [];
  for (const item of value) {
    if (
      Array.isArray(item) &&
      item.length >= 3 &&
      item.slice(0, 3).every((n) => typeof n === 'number' && Number.isFinite(n))
    )
      points.push([item[0], item[1], item[2]]);
  }
  return points;
}
