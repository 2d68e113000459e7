// The route map's viewing mode as plain state: whether the view follows the
// rider, shows the whole route, and whether north or the road ahead points up.
// The component turns each state into Leaflet calls.

export interface MapView {
  // The view keeps the rider in its centre.
  follow: boolean;
  // North up; when false and following, the road ahead points up.
  northUp: boolean;
}

export type MapViewAction =
  | { kind: 'follow' } // the follow button
  | { kind: 'whole-route' } // the whole-route button
  | { kind: 'toggle-north-up' }
  | { kind: 'user-moved' }; // the rider dragged or zoomed the map by hand

export const INITIAL_MAP_VIEW: MapView = { follow: true, northUp: true };

export function nextMapView(view: MapView, action: MapViewAction): MapView {
  switch (action.kind) {
    case 'follow':
      return { ...view, follow: true };
    case 'whole-route':
      // The whole route is framed north up; turning the map would cut its corners.
      return { follow: false, northUp: true };
    case 'toggle-north-up':
      // Heading up only makes sense around the rider, so it brings following back.
      return view.northUp ? { follow: true, northUp: false } : { ...view, northUp: true };
    case 'user-moved':
      return view.follow ? { follow: false, northUp: true } : view;
  }
}

// Whether the map is drawn turned by the heading.
export function rotated(view: MapView): boolean {
  return view.follow && !view.northUp;
}

/** A box in page pixels. */
export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The map's margins, in pixels, left out when the whole route is framed. */
export interface Insets {
  top: number;
  left: number;
  bottom: number;
  right: number;
}

/** Below this, a free part of the map is too small to show a route in; the whole map is used instead. */
const LEAST_FREE_PX = 120;
/** Kept between the route and the panels around it. */
const FIT_MARGIN_PX = 16;

/**
 * Where the whole route is framed: the free rectangle between the panels
 * that shows a route of `routeAspect` (its width over its height on screen)
 * largest, as the margins it leaves on each side of the map. Panels outside
 * the map or without size count for nothing. When no free part is at least
 * the least size each way, the route is framed on the whole map.
 */
export function wholeRouteInsets(map: Box, panels: readonly Box[], routeAspect: number): Insets {
  const over = panels
    .map((p) => ({
      left: Math.max(p.left, map.left),
      top: Math.max(p.top, map.top),
      right: Math.min(p.right, map.right),
      bottom: Math.min(p.bottom, map.bottom),
    }))
    .filter((p) => p.right > p.left && p.bottom > p.top);
  // The best free rectangle has each edge on the map's edge or a panel's.
  const lefts = [map.left, ...over.map((p) => p.right)];
  const rights = [map.right, ...over.map((p) => p.left)];
  const tops = [map.top, ...over.map((p) => p.bottom)];
  const bottoms = [map.bottom, ...over.map((p) => p.top)];
  // A route along a meridian or a parallel still has some width and height.
  const aspect = Math.min(Math.max(Number.isNaN(routeAspect) ? 1 : routeAspect, 0.05), 20);
  let best: Box | null = null;
  let bestScale = 0;
  let bestArea = 0;
  for (const left of lefts)
    for (const right of rights) {
      if (right - left < LEAST_FREE_PX) continue;
      for (const top of tops)
        for (const bottom of bottoms) {
          if (bottom - top < LEAST_FREE_PX) continue;
          const free = { left, top, right, bottom };
          if (over.some((p) => overlaps(p, free))) continue;
          // How large the route is drawn in it, then the larger rectangle among equals.
          const scale = Math.min(right - left, (bottom - top) * aspect);
          const area = (right - left) * (bottom - top);
          if (scale > bestScale || (scale === bestScale && area > bestArea)) {
            best = free;
            bestScale = scale;
            bestArea = area;
          }
        }
    }
  const free = best ?? map;
  return {
    top: free.top - map.top + FIT_MARGIN_PX,
    left: free.left - map.left + FIT_MARGIN_PX,
    bottom: map.bottom - free.bottom + FIT_MARGIN_PX,
    right: map.right - free.right + FIT_MARGIN_PX,
  };
}

function overlaps(a: Box, b: Box): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}
