// The last five minutes of power and heart rate against the target. uPlot
// owns its canvas; this component creates it once and hands it new data.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { appendSample, CHART_WINDOW_S, emptySeries, minuteSplits } from '../cockpit/chartSeries';
import { live } from '../state/store';

/** Local time of day, 24-hour, for the time axis. */
function clockTick(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getHours()}:${String(d.getMinutes()).padStart(2, '0')}`;
}

function cssColour(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#ccc';
}

export function PowerChart() {
  const node = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const element = node.current!;
    const series = emptySeries();
    const axisStroke = cssColour('--text-dim');
    const grid = { stroke: 'rgba(255,255,255,0.07)', width: 1 };
    // The style sheet sets the chart's height: a phone gives it less.
    const size = () => ({ width: Math.max(200, element.clientWidth), height: Math.max(60, element.clientHeight) });
    const plot = new uPlot(
      {
        ...size(),
        legend: { show: false },
        cursor: { show: false },
        scales: {
          x: { time: true },
          w: { range: (_u, _min, max) => [0, Math.max(300, (max ?? 0) * 1.1)] },
          bpm: { range: [60, 200] },
        },
        axes: [
          {
            stroke: axisStroke,
            grid,
            size: 28,
            splits: (u, _axis, min, max) => minuteSplits(min, max, u.bbox.width / devicePixelRatio),
            values: (_u, ticks) => ticks.map(clockTick),
          },
          // Wide enough for three digits beside the ticks.
          { scale: 'w', stroke: axisStroke, grid, size: 48 },
          { scale: 'bpm', side: 1, stroke: axisStroke, grid: { show: false }, size: 48 },
        ],
        series: [
          {},
          { label: '目标', scale: 'w', stroke: cssColour('--target'), width: 2, dash: [6, 4] },
          { label: '功率', scale: 'w', stroke: cssColour('--power'), width: 2, fill: 'rgba(245,185,66,0.12)' },
          { label: '心率', scale: 'bpm', stroke: cssColour('--heart'), width: 1.5 },
        ],
      },
      [[], [], [], []],
      element,
    );

    const draw = () => {
      const now = series.time[series.time.length - 1] ?? Date.now() / 1000;
      plot.batch(() => {
        plot.setData([series.time, series.target, series.power, series.heart], false);
        plot.setScale('x', { min: now - CHART_WINDOW_S, max: now });
      });
    };
    const stop = live.subscribe((doc) => {
      if (doc && appendSample(series, doc)) draw();
    });
    const resize = new ResizeObserver(() => plot.setSize(size()));
    resize.observe(element);
    return () => {
      stop();
      resize.disconnect();
      plot.destroy();
    };
  }, []);

  return (
    <section class="hud-panel power-chart" aria-label="功率曲线">
      <header class="chart-legend">
        <span class="legend-power">功率</span>
        <span class="legend-heart">心率</span>
        <span class="legend-target">目标</span>
        <span class="dim">近 5 分钟</span>
      </header>
      <div ref={node} class="chart-canvas" />
    </section>
  );
}
