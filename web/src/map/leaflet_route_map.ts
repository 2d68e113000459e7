// The one place that talks to Leaflet: it builds the map inside a node it is
// given and owns from then on, and takes the route, the rider and the viewing
// mode as data. The component above it never touches Leaflet objects.
import L from 'leaflet';
import 'leaflet/dist/leaflet.css';
import type { Insets } from './map_view';
import { nearestRotation, positionAtKm, trackBounds, type LatLon, type TrackPoint } from './route_geometry';

// OpenStreetMap's raster tiles; their hosts are the image sources the page's
// security policy allows.
const TILE_URL = 'https://tile.openstreetmap.org/{z}/{x}/{y}.png';
const FOLLOW_ZOOM = 16;
const MAX_ZOOM = 19;

export interface RiderMark {
  at: LatLon;
  km: number;
  // Degrees clockwise from north the road ahead points to, when known.
  headingDeg: number | null;
}

export class LeafletRouteMap {
  private readonly map: L.Map;
  private readonly casing = L.polyline([], { color: '#0b1016', weight: 8, opacity: 0.55, interactive: false });
  private readonly line = L.polyline([], { color: '#ffb23f', weight: 4, interactive: false });
  private readonly ridden = L.polyline([], { color: '#4fd1c5', weight: 5, interactive: false });
  private readonly start = L.circleMarker([0, 0], {
    radius: 5,
    color: '#0b1016',
    weight: 2,
    fillColor: '#6fd39a',
    fillOpacity: 1,
  });
  private readonly finish = L.circleMarker([0, 0], {
    radius: 5,
    color: '#0b1016',
    weight: 2,
    fillColor: '#ff6b5e',
    fillOpacity: 1,
  });
  // A dot with a pointer towards the road ahead; drawn as a DOM icon so no
  // image files are needed.
  private readonly rider = L.marker([0, 0], {
    icon: L.divIcon({
      className: 'rider-mark',
      iconSize: [34, 34],
      html: '<svg class="rider-arrow" viewBox="0 0 34 34" width="34" height="34" aria-hidden="true"><path class="rider-pointer" d="M17 0.5 L25 12 L9 12 Z"/><circle cx="17" cy="17" r="8.5"/></svg>',
    }),
    interactive: false,
    keyboard: false,
  });
  private track: readonly TrackPoint[] = [];
  private riderMark: RiderMark | null = null;
  private rotationDeg = 0;

  // `host` receives the map; `turn` is the element rotated for heading-up.
  constructor(
    host: HTMLElement,
    private readonly turn: HTMLElement,
    onUserMoved: () => void,
  ) {
    this.map = L.map(host, {
      zoomControl: false,
      attributionControl: false,
      zoomSnap: 0.25,
      maxZoom: MAX_ZOOM,
      worldCopyJump: false,
    });
    L.tileLayer(TILE_URL, {
      maxZoom: MAX_ZOOM,
      // The page sends no referrer; the tile service refuses requests without one.
      referrerPolicy: 'strict-origin-when-cross-origin',
    }).addTo(this.map);
    for (const layer of [this.casing, this.line, this.ridden, this.start, this.finish, this.rider])
      layer.addTo(this.map);
    this.map.setView([39.9, 116.4], 11);
    this.map.on('dragstart', onUserMoved);
  }

  setTrack(track: readonly TrackPoint[]): void {
    this.track = track;
    const points = track.map(([lat, lon]) => L.latLng(lat, lon));
    this.casing.setLatLngs(points);
    this.line.setLatLngs(points);
    const first = points[0];
    const last = points[points.length - 1];
    if (first) this.start.setLatLng(first);
    if (last) this.finish.setLatLng(last);
    this.drawRidden();
  }

  setRider(mark: RiderMark | null): void {
    this.riderMark = mark;
    if (mark) this.rider.setLatLng([mark.at[0], mark.at[1]]);
    this.rider.setOpacity(mark ? 1 : 0);
    const arrow = this.rider.getElement()?.querySelector<SVGElement>('.rider-arrow');
    if (arrow) {
      arrow.classList.toggle('has-heading', mark?.headingDeg != null);
      arrow.style.transform = `rotate(${mark?.headingDeg ?? 0}deg)`;
    }
    this.drawRidden();
  }

  // Puts the rider in the centre, turned by the heading when `headingUp`.
  follow(headingUp: boolean): void {
    const target = this.riderMark?.at ?? positionAtKm(this.track, 0);
    // No pan animation: the rider moves a few pixels a poll, and animating each
    // step kept the main thread busy for a quarter of every second.
    if (target)
      this.map.setView([target[0], target[1]], Math.max(this.map.getZoom(), FOLLOW_ZOOM - 2), { animate: false });
    this.turnTo(headingUp ? (this.riderMark?.headingDeg ?? null) : null);
    this.setInteraction(true, headingUp);
  }

  // Frames the whole route north up inside the margins `marginsFor` gives a
  // route of its shape (its width over its height on screen).
  wholeRoute(marginsFor: (aspect: number) => Insets): void {
    this.turnTo(null);
    this.setInteraction(false, false);
    const bounds = trackBounds(this.track);
    if (!bounds) return;
    const [[south, west], [north, east]] = bounds;
    // At any zoom: the projection only scales.
    const size = this.map.project([south, east], 0).subtract(this.map.project([north, west], 0));
    const margins = marginsFor(size.y > 0 ? size.x / size.y : Infinity);
    this.map.fitBounds(
      [
        [south, west],
        [north, east],
      ],
      {
        paddingTopLeft: [margins.left, margins.top],
        paddingBottomRight: [margins.right, margins.bottom],
        animate: false,
      },
    );
  }

  release(): void {
    this.turnTo(null);
    this.setInteraction(false, false);
  }

  zoomBy(steps: number): void {
    this.map.setZoom(this.map.getZoom() + steps);
  }

  // The node changed size (window, full screen, heading-up margin).
  resized(): void {
    this.map.invalidateSize();
  }

  destroy(): void {
    this.map.remove();
  }

  // While following, zooming keeps the rider in the centre; while the map is
  // turned a drag would move it the wrong way, so dragging waits for north up.
  private setInteraction(following: boolean, turned: boolean): void {
    const options = this.map.options as L.MapOptions & Record<string, unknown>;
    options.scrollWheelZoom = following ? 'center' : true;
    options.doubleClickZoom = following ? 'center' : true;
    options.touchZoom = following ? 'center' : true;
    if (turned) this.map.dragging.disable();
    else this.map.dragging.enable();
  }

  private turnTo(headingDeg: number | null): void {
    const target = headingDeg === null ? 0 : -headingDeg;
    this.rotationDeg = nearestRotation(this.rotationDeg, target);
    // Always a rotate(): going back to none would spin through every turn made so far.
    this.turn.style.transform = `rotate(${this.rotationDeg}deg)`;
  }

  private drawRidden(): void {
    const mark = this.riderMark;
    if (!mark || this.track.length === 0) {
      this.ridden.setLatLngs([]);
      return;
    }
    const points: L.LatLngExpression[] = [];
    for (const [lat, lon, km] of this.track) {
      if (km > mark.km) break;
      points.push([lat, lon]);
    }
    points.push([mark.at[0], mark.at[1]]);
    this.ridden.setLatLngs(points);
  }
}
