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

/** The map's margins, in pixels, that the floating panels cover. */
export interface Insets {
  top: number;
  left: number;
  bottom: number;
  right: number;
}

/** Never squeeze the free part of the map below this, whatever the panels cover. */
const LEAST_FREE_PX = 160;
const FIT_MARGIN_PX = 24;

/**
 * Where the whole route may be drawn so that no panel hides its start or
 * finish: a wide panel or one across the middle covers a band at the top or
 * bottom, the others a band at their side. Panels outside the map count for
 * nothing; when the bands would leave too little, they shrink in proportion.
 */
export function fitInsets(map: Box, panels: readonly Box[]): Insets {
  const width = map.right - map.left;
  const height = map.bottom - map.top;
  const covered: Insets = { top: 0, left: 0, bottom: 0, right: 0 };
  for (const p of panels) {
    const box = {
      left: Math.max(p.left, map.left),
      top: Math.max(p.top, map.top),
      right: Math.min(p.right, map.right),
      bottom: Math.min(p.bottom, map.bottom),
    };
    if (box.right <= box.left || box.bottom <= box.top) continue;
    const centreX = (box.left + box.right) / 2 - map.left;
    const centreY = (box.top + box.bottom) / 2 - map.top;
    const across = box.right - box.left > width * 0.6 || (centreX > width / 3 && centreX < (width * 2) / 3);
    if (across && centreY < height / 2) covered.top = Math.max(covered.top, box.bottom - map.top);
    else if (across) covered.bottom = Math.max(covered.bottom, map.bottom - box.top);
    else if (centreX < width / 2) covered.left = Math.max(covered.left, box.right - map.left);
    else covered.right = Math.max(covered.right, map.right - box.left);
  }
  const [left, right] = shrinkToFit(covered.left, covered.right, width);
  const [top, bottom] = shrinkToFit(covered.top, covered.bottom, height);
  return { top, left, bottom, right };
}

/** Two bands plus a margin each, shrunk together when they would leave less than the least free span. */
function shrinkToFit(a: number, b: number, span: number): [number, number] {
  const wanted = a + b + 2 * FIT_MARGIN_PX;
  const allowed = Math.max(0, span - LEAST_FREE_PX);
  const scale = wanted > allowed && wanted > 0 ? allowed / wanted : 1;
  return [(a + FIT_MARGIN_PX) * scale, (b + FIT_MARGIN_PX) * scale];
}
