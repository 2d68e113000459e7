// The charts of the ride review. Curves over time and the best-power curve
// are uPlot charts (uPlot owns its canvas; the component hands it new data);
// the two scatter plots are small SVG drawings and the zones plain bars.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { timeSplits } from '../cockpit/chartSeries';
import { clock } from '../cockpit/stages';
import type { ZoneShare } from './ride-analysis';
import { MMP_DURATIONS } from './ride-analysis';
import { sameColumns } from './review-data';

const HEIGHT = 200;

function cssColour(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#ccc';
}

const grid = { stroke: 'rgba(255,255,255,0.07)', width: 1 };
const clockTicks = (_u: uPlot, ticks: number[]) => ticks.map((t) => clock(t));

/** What every chart shares: its size, and neither legend nor cursor. */
const frame = (width: number, height = HEIGHT) => ({
  width,
  height,
  legend: { show: false },
  cursor: { show: false },
});

/** The least room between two clock labels, "1:00:00" being the widest. */
const CLOCK_LABEL_GAP_PX = 70;

/** The ride's clock along the bottom of a chart over time, labelled at round times. */
const clockAxis = (stroke: string): uPlot.Axis => ({
  stroke,
  grid,
  size: 28,
  splits: (u, _axis, min, max) => timeSplits(min, max, u.bbox.width / devicePixelRatio, CLOCK_LABEL_GAP_PX),
  values: clockTicks,
});

/**
 * A side axis as wide as its longest label: a fixed width that fits on a
 * desktop cut "200" to "20(" on a phone's screen.
 */
const labelWidth = (u: uPlot, values: string[] | null, axisIndex: number): number => {
  // uPlot keeps the axis font as [CSS font, size] once the chart is built.
  const axis = u.axes[axisIndex] as uPlot.Axis & { font: [string, number] };
  const longest = (values ?? []).reduce((a, b) => (b.length > a.length ? b : a), '');
  u.ctx.font = axis.font[0];
  const labelPx = longest === '' ? 0 : u.ctx.measureText(longest).width / devicePixelRatio;
  return Math.ceil((axis.ticks?.size ?? 10) + (axis.gap ?? 5) + labelPx + 2);
};

type OptionsMaker = (width: number) => uPlot.Options;

/**
 * One uPlot chart. `make` builds its options once (pass a function that does
 * not change between renders); new `data` is handed to the same chart. A
 * refresh of the ride in progress redraws only the charts whose values changed,
 * and a chart scrolled out of view takes its latest data once it comes back.
 */
export function Chart({ make, data, label }: { make: OptionsMaker; data: uPlot.AlignedData; label: string }) {
  const node = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const inView = useRef(true);
  /** Data that came while the chart was out of view. */
  const waiting = useRef<uPlot.AlignedData | null>(null);

  useEffect(() => {
    const element = node.current!;
    const width = () => Math.max(200, element.clientWidth);
    const chart = new uPlot(make(width()), data, element);
    plot.current = chart;
    const resize = new ResizeObserver(() => chart.setSize({ width: width(), height: chart.height }));
    resize.observe(element);
    const visibility = new IntersectionObserver((entries) => {
      inView.current = entries[entries.length - 1].isIntersecting;
      if (inView.current && waiting.current) {
        chart.setData(waiting.current);
        waiting.current = null;
      }
    });
    visibility.observe(element);
    return () => {
      visibility.disconnect();
      resize.disconnect();
      chart.destroy();
      plot.current = null;
      waiting.current = null;
    };
    // Later data is handed over by the effect below.
  }, [make]);

  useEffect(() => {
    const chart = plot.current;
    if (!chart) return;
    if (sameColumns(waiting.current ?? chart.data, data)) return;
    if (inView.current) chart.setData(data);
    else waiting.current = data;
  }, [data]);

  return <div ref={node} class="review-chart" role="img" aria-label={label} />;
}

/** Power, target, heart rate and cadence over the ride. */
export const traceChart: OptionsMaker = (width) => {
  const dim = cssColour('--text-dim');
  return {
    ...frame(width, HEIGHT + 40),
    scales: {
      x: { time: false },
      w: { range: (_u, _min, max) => [0, Math.max(300, (max ?? 0) * 1.1)] },
      perMin: { range: [0, 200] },
    },
    axes: [
      clockAxis(dim),
      { scale: 'w', stroke: dim, grid, size: labelWidth },
      { scale: 'perMin', side: 1, stroke: dim, grid: { show: false }, size: labelWidth },
    ],
    series: [
      {},
      { label: '目标', scale: 'w', stroke: cssColour('--target'), width: 1.5, dash: [6, 4] },
      { label: '功率', scale: 'w', stroke: cssColour('--power'), width: 1, fill: 'rgba(245,185,66,0.12)' },
      { label: '心率', scale: 'perMin', stroke: cssColour('--heart'), width: 1.5 },
      { label: '踏频', scale: 'perMin', stroke: cssColour('--cadence'), width: 1 },
    ],
  };
};

/** W′ balance in percent; the curve breaks where the recording paused. */
export const wBalanceChart: OptionsMaker = (width) => {
  const dim = cssColour('--text-dim');
  return {
    ...frame(width),
    scales: { x: { time: false }, y: { range: [0, 100] } },
    axes: [clockAxis(dim), { stroke: dim, grid, size: labelWidth, values: (_u, ticks) => ticks.map((t) => `${t}%`) }],
    series: [{}, { label: 'W′', stroke: cssColour('--zone-7'), width: 1.5, fill: 'rgba(199,125,255,0.14)' }],
  };
};

// The durations marked on the axis: few enough that their labels never overlap on a phone.
const MMP_LABELS = new Map(
  MMP_DURATIONS.filter((d) => ['1s', '5s', '30s', '1m', '5m', '20m', '60m'].includes(d.label)).map((d) => [
    d.seconds,
    d.label,
  ]),
);

/** Best mean power over duration, on a logarithmic time axis. */
export const mmpChart: OptionsMaker = (width) => {
  const dim = cssColour('--text-dim');
  return {
    ...frame(width),
    scales: {
      x: { time: false, distr: 3, log: 10, range: [1, 3600] },
      y: { range: (_u, _min, max) => [0, Math.max(300, (max ?? 0) * 1.1)] },
    },
    axes: [
      {
        stroke: dim,
        grid,
        size: 28,
        splits: () => [...MMP_LABELS.keys()],
        // A log axis keeps only powers of ten unless told otherwise.
        filter: (_u, splits) => splits,
        values: (_u, ticks) => ticks.map((t) => MMP_LABELS.get(t) ?? ''),
      },
      { stroke: dim, grid, size: labelWidth },
    ],
    series: [{}, { label: '最佳功率', stroke: cssColour('--power'), width: 2, points: { show: true, size: 6 } }],
  };
};

const AEROBIC_BAND: [number, number] = [0.68, 0.82];

/** DFA-α1 over the ride, over the band of the aerobic threshold. */
export const dfaChart: OptionsMaker = (width) => {
  const dim = cssColour('--text-dim');
  return {
    ...frame(width),
    scales: { x: { time: false }, y: { range: [0, 1.6] } },
    axes: [clockAxis(dim), { stroke: dim, grid, size: labelWidth }],
    series: [{}, { label: 'α1', stroke: cssColour('--cadence'), width: 2, points: { show: false } }],
    hooks: {
      drawClear: [
        (u) => {
          const top = u.valToPos(AEROBIC_BAND[1], 'y', true);
          const bottom = u.valToPos(AEROBIC_BAND[0], 'y', true);
          u.ctx.save();
          u.ctx.fillStyle = 'rgba(111,211,154,0.16)';
          u.ctx.fillRect(u.bbox.left, top, u.bbox.width, bottom - top);
          u.ctx.restore();
        },
      ],
    },
  };
};

interface ScatterProps {
  label: string;
  points: [number, number][];
  /** Axis ranges [min, max]. */
  x: [number, number];
  y: [number, number];
  xUnit: string;
  yUnit: string;
  /** Dashed guide lines: vertical at x, horizontal at y. */
  guides?: { x?: number; y?: number; diagonal?: boolean };
  colour: string;
  children?: ComponentChildren;
}

const VIEW_W = 320;
const VIEW_H = 240;
const PAD = 34;

/**
 * `value`, or the value of the last render while `same` finds them equal: a
 * memo keyed on it then holds across refreshes that parsed equal values anew.
 */
export function useSteady<T>(value: T, same: (a: T, b: T) => boolean): T {
  const kept = useRef(value);
  if (kept.current !== value && !same(kept.current, value)) kept.current = value;
  return kept.current;
}

/** A scatter plot drawn as SVG: a few hundred points at most. */
export function Scatter({ label, points, x, y, xUnit, yUnit, guides, colour, children }: ScatterProps) {
  const px = (v: number) => PAD + ((v - x[0]) / (x[1] - x[0] || 1)) * (VIEW_W - PAD - 8);
  const py = (v: number) => VIEW_H - PAD - ((v - y[0]) / (y[1] - y[0] || 1)) * (VIEW_H - PAD - 8);
  const dots = points.map(([a, b]) => `M${px(a).toFixed(1)} ${py(b).toFixed(1)}h0`).join('');
  return (
    <svg class="scatter" viewBox={`0 0 ${VIEW_W} ${VIEW_H}`} role="img" aria-label={label}>
      <rect class="scatter-frame" x={PAD} y={8} width={VIEW_W - PAD - 8} height={VIEW_H - PAD - 8} />
      {guides?.x !== undefined && (
        <line class="scatter-guide" x1={px(guides.x)} x2={px(guides.x)} y1={8} y2={VIEW_H - PAD} />
      )}
      {guides?.y !== undefined && (
        <line class="scatter-guide" x1={PAD} x2={VIEW_W - 8} y1={py(guides.y)} y2={py(guides.y)} />
      )}
      {guides?.diagonal && (
        <line
          class="scatter-guide"
          x1={px(Math.max(x[0], y[0]))}
          y1={py(Math.max(x[0], y[0]))}
          x2={px(Math.min(x[1], y[1]))}
          y2={py(Math.min(x[1], y[1]))}
        />
      )}
      <path d={dots} stroke={colour} stroke-width="4" stroke-linecap="round" stroke-opacity="0.6" />
      <text class="scatter-axis" x={VIEW_W - 8} y={VIEW_H - 10} text-anchor="end">
        {x[0]}–{x[1]} {xUnit}
      </text>
      <text class="scatter-axis" x={4} y={16}>
        {yUnit}
      </text>
      <text class="scatter-axis" x={4} y={VIEW_H - PAD}>
        {y[0]}
      </text>
      <text class="scatter-axis" x={4} y={22 + 8}>
        {y[1]}
      </text>
      {children}
    </svg>
  );
}

/** Shares of the ride in each zone, as bars. */
export function ZoneBars({ title, zones, palette }: { title: string; zones: ZoneShare[]; palette: string[] }) {
  const total = zones.reduce((sum, z) => sum + z.seconds, 0);
  return (
    <section class="zone-bars" aria-label={title}>
      <h4>{title}</h4>
      {total === 0 ? (
        <p class="dim">无数据</p>
      ) : (
        <ol>
          {zones.map((zone, i) => (
            <li key={zone.key}>
              <span class="zone-name">
                <b>{zone.key}</b> {zone.label}
              </span>
              <span class="zone-range dim">{zone.range}</span>
              <span class="zone-track">
                <span class="zone-fill" style={{ width: `${zone.pct}%`, background: palette[i % palette.length] }} />
              </span>
              <span class="zone-figure">
                {zone.pct}% · {clock(zone.seconds)}
              </span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
