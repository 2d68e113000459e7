// The elevation profile around the rider, with zoom and follow. uPlot owns the
// chart's node; this component picks the stretch to show and hands it over.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import type { RouteDetail } from '../api/types';
import {
  clampZoom,
  DEFAULT_ZOOM,
  elevationAt,
  elevationWindow,
  gradeAheadPct,
  heightRange,
  profileSlice,
  readProfile,
  ZOOM_SPANS_KM,
} from './elevation_window';

export interface ElevationDockProps {
  /** The active route in full; null while it loads. */
  route: RouteDetail | null;
  /** Distance along the route in km. */
  riderKm: number | null;
}

const RIDER_COLOUR = '#2f80ff';

function spanLabel(span: number): string {
  return Number.isFinite(span) ? `${span} km` : '全程';
}

export function ElevationDock({ route, riderKm }: ElevationDockProps) {
  const holder = useRef<HTMLDivElement>(null);
  const chart = useRef<uPlot | null>(null);
  const riderRef = useRef<{ km: number; m: number } | null>(null);
  const [zoom, setZoom] = useState(DEFAULT_ZOOM);
  const [follow, setFollow] = useState(true);
  const [centerKm, setCenterKm] = useState(0);
  const profile = useMemo(() => readProfile(route?.elevationProfile), [route]);
  const lengthKm = profile.length > 0 ? profile[profile.length - 1]![0] : 0;
  const span = ZOOM_SPANS_KM[zoom]!;
  const at = follow ? (riderKm ?? 0) : centerKm;
  const stretch = elevationWindow(lengthKm, at, span);
  const riderM = riderKm === null ? null : elevationAt(profile, riderKm);
  riderRef.current = riderKm === null || riderM === null ? null : { km: riderKm, m: riderM };

  useEffect(() => {
    const node = holder.current!;
    const plot = new uPlot(
      {
        width: Math.max(node.clientWidth, 100),
        height: Math.max(node.clientHeight, 60),
        legend: { show: false },
        cursor: { show: false },
        select: { show: false, left: 0, top: 0, width: 0, height: 0 },
        scales: { x: { time: false, auto: false }, y: { auto: false } },
        axes: [
          {
            stroke: '#8b96a8',
            grid: { stroke: 'rgba(255,255,255,0.06)' },
            size: 24,
            values: (_u, ticks) => ticks.map((t) => `${+t.toFixed(2)}`),
          },
          {
            stroke: '#8b96a8',
            grid: { stroke: 'rgba(255,255,255,0.06)' },
            size: 40,
            values: (_u, ticks) => ticks.map((t) => `${Math.round(t)}`),
          },
        ],
        series: [{}, { stroke: '#ffb23f', width: 2, fill: 'rgba(255,178,63,0.22)', points: { show: false } }],
        hooks: {
          draw: [
            (u) => {
              const rider = riderRef.current;
              if (!rider) return;
              const x = u.valToPos(rider.km, 'x', true);
              const y = u.valToPos(rider.m, 'y', true);
              if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) return;
              const ctx = u.ctx;
              ctx.save();
              ctx.strokeStyle = RIDER_COLOUR;
              ctx.lineWidth = 1.5 * devicePixelRatio;
              ctx.beginPath();
              ctx.moveTo(x, u.bbox.top);
              ctx.lineTo(x, u.bbox.top + u.bbox.height);
              ctx.stroke();
              ctx.fillStyle = RIDER_COLOUR;
              ctx.strokeStyle = '#ffffff';
              ctx.lineWidth = 2 * devicePixelRatio;
              ctx.beginPath();
              ctx.arc(x, y, 5 * devicePixelRatio, 0, 2 * Math.PI);
              ctx.fill();
              ctx.stroke();
              ctx.restore();
            },
          ],
        },
      },
      [[], []],
      node,
    );
    chart.current = plot;
    const observer = new ResizeObserver(() =>
      plot.setSize({ width: Math.max(node.clientWidth, 100), height: Math.max(node.clientHeight, 60) }),
    );
    observer.observe(node);
    return () => {
      observer.disconnect();
      plot.destroy();
      chart.current = null;
    };
  }, []);

  const [kms, ms] = useMemo(() => profileSlice(profile, stretch), [profile, stretch.startKm, stretch.endKm]);
  useEffect(() => {
    const plot = chart.current;
    if (!plot) return;
    const heights = heightRange(ms);
    plot.batch(() => {
      plot.setData([kms, ms], false);
      plot.setScale('x', {
        min: stretch.startKm,
        max: stretch.endKm > stretch.startKm ? stretch.endKm : stretch.startKm + 1,
      });
      plot.setScale('y', heights);
    });
  }, [kms, ms, riderKm]);

  // Dragging along the chart moves the stretch by hand and stops following.
  const drag = useRef<{ x: number; km: number } | null>(null);
  const onPointerDown = (event: PointerEvent) => {
    drag.current = { x: event.clientX, km: at };
    (event.currentTarget as HTMLElement).setPointerCapture(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent) => {
    const start = drag.current;
    const plot = chart.current;
    if (!start || !plot || !(stretch.endKm > stretch.startKm)) return;
    const kmPerPx = (stretch.endKm - stretch.startKm) / Math.max(plot.bbox.width / devicePixelRatio, 1);
    const moved = (event.clientX - start.x) * kmPerPx;
    if (Math.abs(event.clientX - start.x) < 3) return;
    setFollow(false);
    setCenterKm(Math.min(lengthKm, Math.max(0, start.km - moved)));
  };
  const onPointerUp = () => (drag.current = null);
  const onWheel = (event: WheelEvent) => {
    event.preventDefault();
    setZoom((z) => clampZoom(z + (event.deltaY > 0 ? 1 : -1)));
  };

  const grade = riderKm === null ? null : gradeAheadPct(profile, riderKm, 0.5);
  return (
    <div class="elevation-dock" aria-label="海拔剖面">
      <div class="elevation-head">
        <span class="elevation-now">
          {riderM === null ? '—' : `${Math.round(riderM)} m`}
          {/* The distance keeps its unit when the line breaks. */}
          {grade !== null && (
            <span class="elevation-grade">
              前方 500{'\u00a0'}m {grade.toFixed(1)}%
            </span>
          )}
        </span>
        <span class="elevation-tools">
          <button
            type="button"
            class="map-button"
            title="放大海拔图"
            aria-label="放大海拔图"
            disabled={zoom === 0}
            onClick={() => setZoom((z) => clampZoom(z - 1))}
          >
            +
          </button>
          <span class="elevation-span">{spanLabel(span)}</span>
          <button
            type="button"
            class="map-button"
            title="缩小海拔图"
            aria-label="缩小海拔图"
            disabled={zoom === ZOOM_SPANS_KM.length - 1}
            onClick={() => setZoom((z) => clampZoom(z + 1))}
          >
            −
          </button>
          <button
            type="button"
            class={`map-button${follow ? ' is-on' : ''}`}
            title="海拔图跟随骑手"
            aria-label="海拔图跟随骑手"
            onClick={() => setFollow(true)}
          >
            跟随
          </button>
        </span>
      </div>
      <div
        ref={holder}
        class="elevation-chart"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onWheel={onWheel}
      />
    </div>
  );
}
