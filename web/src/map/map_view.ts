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
