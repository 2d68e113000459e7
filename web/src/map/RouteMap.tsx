// The route map: the active route's track, the rider's position, follow,
// whole route, north-up and full screen, over map tiles. Leaflet owns its DOM
// node; this component only hands it data.
import type { RouteDetail } from '../api/types';

export interface RouteMapProps {
  /** The active route in full; null while it loads. */
  route: RouteDetail | null;
  /** The rider's point on the route, when the ride has one. */
  position: { lat: number; lon: number } | null;
  /** Distance along the route in km. */
  riderKm: number | null;
}

export function RouteMap(_props: RouteMapProps) {
  return <div class="route-map" aria-label="路线地图" />;
}
