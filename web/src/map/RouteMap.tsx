// The route map: the active route's track, the rider's position, follow,
// whole route, north-up and full screen, over map tiles. Leaflet owns its DOM
// node; this component only hands it data and keeps the viewing mode.
import { useEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import type { RouteDetail } from '../api/types';
import { LeafletRouteMap } from './leaflet_route_map';
import { INITIAL_MAP_VIEW, nextMapView, rotated, wholeRouteInsets, type Insets } from './map_view';
import { headingAtKm, readTrack } from './route_geometry';

export interface RouteMapProps {
  /** The active route in full; null while it loads. */
  route: RouteDetail | null;
  /** The rider's point on the route, when the ride has one. */
  position: { lat: number; lon: number } | null;
  /** Distance along the route in km. */
  riderKm: number | null;
  /** -1 while a lap is ridden backwards. */
  direction?: number;
}

// The floating parts of the frame drawn over the map.
const OVER_MAP = '.hud-panel, .compact-switch, .map-controls, .elevation-dock';

/** The margins that keep a route of `aspect` clear of what floats over the map, measured now. */
function wholeRouteMargins(frame: HTMLElement, aspect: number): Insets {
  // In full screen only the map's own buttons are over it.
  const area = document.fullscreenElement === frame ? frame : (frame.parentElement ?? frame);
  const panels = [...area.querySelectorAll<HTMLElement>(OVER_MAP)].map((node) => node.getBoundingClientRect());
  return wholeRouteInsets(frame.getBoundingClientRect(), panels, aspect);
}

export function RouteMap({ route, position, riderKm, direction = 1 }: RouteMapProps) {
  const frame = useRef<HTMLDivElement>(null);
  const turn = useRef<HTMLDivElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const leaflet = useRef<LeafletRouteMap | null>(null);
  const [view, dispatch] = useReducer(nextMapView, INITIAL_MAP_VIEW);
  const [fullScreen, setFullScreen] = useState(false);
  const track = useMemo(() => readTrack(route?.track), [route]);
  const turned = rotated(view);

  useEffect(() => {
    const map = new LeafletRouteMap(host.current!, turn.current!, () => dispatch({ kind: 'user-moved' }));
    leaflet.current = map;
    const observer = new ResizeObserver(() => map.resized());
    observer.observe(host.current!);
    const onFullScreen = () => setFullScreen(document.fullscreenElement === frame.current);
    document.addEventListener('fullscreenchange', onFullScreen);
    return () => {
      document.removeEventListener('fullscreenchange', onFullScreen);
      observer.disconnect();
      map.destroy();
      leaflet.current = null;
    };
  }, []);

  const showWholeRoute = () => leaflet.current?.wholeRoute((aspect) => wholeRouteMargins(frame.current!, aspect));
  // Set by the whole-route button on a turned map: framed once the view has
  // rendered north up at the map's own size (turned, it is larger than its frame).
  const wholeRouteAsked = useRef(false);

  useEffect(() => {
    leaflet.current?.setTrack(track);
    if (!view.follow) showWholeRoute();
  }, [route]);

  useEffect(() => {
    const km = riderKm ?? 0;
    leaflet.current?.setRider(
      position ? { at: [position.lat, position.lon], km, headingDeg: headingAtKm(track, km, direction) } : null,
    );
    if (view.follow) leaflet.current?.follow(!view.northUp);
  }, [route, position?.lat, position?.lon, riderKm, direction, view]);

  useEffect(() => {
    if (wholeRouteAsked.current) {
      wholeRouteAsked.current = false;
      leaflet.current?.resized();
      showWholeRoute();
    } else if (!view.follow) leaflet.current?.release();
  }, [view]);

  const toggleFullScreen = () => {
    const node = frame.current!;
    if (document.fullscreenElement) void document.exitFullscreen();
    else if (node.requestFullscreen) void node.requestFullscreen().catch(() => setFullScreen((on) => !on));
    else setFullScreen((on) => !on);
  };

  return (
    <div
      ref={frame}
      class={`route-map${turned ? ' is-turned' : ''}${fullScreen ? ' is-full' : ''}`}
      aria-label="路线地图"
    >
      <div ref={turn} class="route-map-turn">
        <div ref={host} class="route-map-leaflet" />
      </div>
      <div class="map-controls">
        <button
          type="button"
          class={`map-button${view.follow ? ' is-on' : ''}`}
          title="地图跟随骑手"
          aria-label="地图跟随骑手"
          onClick={() => dispatch({ kind: 'follow' })}
        >
          跟随
        </button>
        <button
          type="button"
          class="map-button"
          title="显示整条路线"
          onClick={() => {
            if (turned) wholeRouteAsked.current = true;
            else showWholeRoute();
            dispatch({ kind: 'whole-route' });
          }}
        >
          全程
        </button>
        <button
          type="button"
          class={`map-button${view.northUp ? ' is-on' : ''}`}
          title={view.northUp ? '北向朝上（点按切换为车头朝上）' : '车头朝上（点按切换为北向朝上）'}
          onClick={() => dispatch({ kind: 'toggle-north-up' })}
        >
          {view.northUp ? '北' : '车头'}
        </button>
        <button
          type="button"
          class="map-button"
          title="放大地图"
          aria-label="放大地图"
          onClick={() => leaflet.current?.zoomBy(1)}
        >
          +
        </button>
        <button
          type="button"
          class="map-button"
          title="缩小地图"
          aria-label="缩小地图"
          onClick={() => leaflet.current?.zoomBy(-1)}
        >
          −
        </button>
        <button type="button" class={`map-button${fullScreen ? ' is-on' : ''}`} title="全屏" onClick={toggleFullScreen}>
          {fullScreen ? '退出' : '全屏'}
        </button>
      </div>
      <div class="map-attribution">© OpenStreetMap</div>
    </div>
  );
}
