// The route dialog's view of the route list: which entries are built in,
// which are the rider's own GPX imports and which came from Strava, how an
// entry is described, and how its small map preview is drawn.
import type { RouteEntry } from '../api/types';

export interface RouteGroups {
  builtIn: RouteEntry[];
  localGpx: RouteEntry[];
  strava: RouteEntry[];
}

// Local GPX imports carry ids beginning "gpx-", Strava imports "strava-".
export function isLocalGpxRoute(id: string): boolean {
  return id.startsWith('gpx-');
}

function isStravaRoute(entry: RouteEntry): boolean {
  return entry.id.startsWith('strava-') || entry.source === 'strava';
}

// Splits the list, keeping the server's order inside each group.
export function groupRoutes(routes: readonly RouteEntry[]): RouteGroups {
  const groups: RouteGroups = { builtIn: [], localGpx: [], strava: [] };
  for (const entry of routes) {
    if (isLocalGpxRoute(entry.id)) groups.localGpx.push(entry);
    else if (isStravaRoute(entry)) groups.strava.push(entry);
    else groups.builtIn.push(entry);
  }
  return groups;
}

// "4.6 km · 爬升 185 m", leaving out what the entry does not know.
// The server writes a length or climb it could not compute as null.
export function describeRoute(entry: { distanceKm: number | null; climbM: number | null }): string {
  const parts: string[] = [];
  if (entry.distanceKm !== null && Number.isFinite(entry.distanceKm)) parts.push(`${entry.distanceKm.toFixed(1)} km`);
  if (entry.climbM !== null && Number.isFinite(entry.climbM)) parts.push(`爬升 ${Math.round(entry.climbM)} m`);
  return parts.join(' · ');
}

// The preview's [lat, lon] pairs as SVG polyline points inside a box of the
// given size with a margin, north up, east and north to the same scale.
export function previewPoints(
  preview: readonly (readonly [number, number])[],
  width: number,
  height: number,
  margin = 3,
): string {
  if (preview.length === 0) return '';
  const midLat = preview.reduce((sum, [lat]) => sum + lat, 0) / preview.length;
  const xScale = Math.cos((midLat * Math.PI) / 180);
  const xs = preview.map(([, lon]) => lon * xScale);
  const ys = preview.map(([lat]) => lat);
  const minX = Math.min(...xs);
  const minY = Math.min(...ys);
  const spread = Math.max(Math.max(...xs) - minX, Math.max(...ys) - minY);
  const scale = spread > 0 ? Math.min(width - 2 * margin, height - 2 * margin) / spread : 0;
  // Centre the drawing in the box.
  const offsetX = (width - (Math.max(...xs) - minX) * scale) / 2;
  const offsetY = (height - (Math.max(...ys) - minY) * scale) / 2;
  return xs
    .map((x, i) => {
      const px = offsetX + (x - minX) * scale;
      const py = height - (offsetY + (ys[i]! - minY) * scale);
      return `${+px.toFixed(1)},${+py.toFixed(1)}`;
    })
    .join(' ');
}
