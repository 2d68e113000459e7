// The elevation profile around the rider, with zoom and follow.
import type { RouteDetail } from '../api/types';

export interface ElevationDockProps {
  /** The active route in full; null while it loads. */
  route: RouteDetail | null;
  /** Distance along the route in km. */
  riderKm: number | null;
}

export function ElevationDock(_props: ElevationDockProps) {
  return <div class="elevation-dock" aria-label="海拔剖面" />;
}
