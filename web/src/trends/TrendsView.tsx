// The fitness trends ("体能趋势") of the analytics view: training status and
// the fitness, fatigue and form chart, the week's load, the power-duration
// curve with its critical-power model, the intensity distribution of four
// weeks, the efficiency trend and the recent rides, for a chosen window and
// optionally rides with power only; with the sync of the rider's Strava rides.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import uPlot from 'uplot';
import { summaryPowerModel } from '../analysis/review';
import { api } from '../api/client';
import type { AnalyticsSummary, PowerModel, RecentActivity } from '../api/types';
import { Segmented } from '../components/Segmented';
import { analyticsPowerOnly } from '../state/settings';
import { live } from '../state/store';
import { readRetried } from '../state/reads';
import { StravaSync } from '../strava/StravaSync';
import { GRID, TrendChart, cssColour } from './TrendChart';
import {
  CURVE_TICKS,
  DEFAULT_WINDOW_DAYS,
  WINDOW_CHOICES,
  durationText,
  durationTick,
  efficiencyColumns,
  figureText,
  hasPowerBests,
  intensityParts,
  pmcColumns,
  powerCurveColumns,
  signedPct,
  sourceLabel,
  statusTone,
} from './trends';

type Load = { state: 'loading' } | { state: 'ready'; summary: AnalyticsSummary };

function dayTick(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getMonth() + 1}/${d.getDate()}`;
}

function pmcOptions(): Omit<uPlot.Options, 'width' | 'height'> {
  const axis = cssColour('--text-dim');
  return {
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: true }, tss: { range: (_u, _min, max) => [0, Math.max(100, (max ?? 0) * 2.5)] } },
    axes: [
      { stroke: axis, grid: GRID, size: 28, space: 60, values: (_u, ticks) => ticks.map(dayTick) },
      { stroke: axis, grid: GRID, size: 40 },
      { scale: 'tss', side: 1, stroke: axis, grid: { show: false }, size: 40 },
    ],
    series: [
      {},
      { label: 'CTL 体能', stroke: cssColour('--zone-2'), width: 2 },
      { label: 'ATL 疲劳', stroke: cssColour('--heart'), width: 1.5 },
      { label: 'TSB 状态', stroke: cssColour('--target'), width: 1.5, fill: 'rgba(159,211,107,0.10)' },
      {
        label: '每日 TSS',
        scale: 'tss',
        stroke: 'rgba(245,185,66,0.8)',
        fill: 'rgba(245,185,66,0.35)',
        paths: uPlot.paths.bars!({ size: [0.7, 12] }),
        points: { show: false },
      },
    ],
  };
}

function curveOptions(): Omit<uPlot.Options, 'width' | 'height'> {
  const axis = cssColour('--text-dim');
  return {
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: false, distr: 3 }, y: { range: (_u, _min, max) => [0, Math.max(300, (max ?? 0) * 1.1)] } },
    axes: [
      {
        stroke: axis,
        grid: GRID,
        size: 28,
        splits: () => [...CURVE_TICKS],
        filter: (_u, splits) => splits, // every labelled duration, however close
        values: (_u, ticks) => ticks.map((t) => (t === null ? '' : durationTick(t))),
      },
      { stroke: axis, grid: GRID, size: 44 },
    ],
    series: [
      {},
      { label: '全部', stroke: cssColour('--power'), width: 2, points: { size: 5 } },
      { label: '90 天', stroke: cssColour('--zone-2'), width: 1.5, points: { size: 4 } },
      { label: '42 天', stroke: cssColour('--zone-3'), width: 1.5, points: { size: 4 } },
      { label: 'CP 模型', stroke: cssColour('--zone-7'), width: 1.5, dash: [6, 4], points: { show: false } },
    ],
  };
}

function efficiencyOptions(): Omit<uPlot.Options, 'width' | 'height'> {
  const axis = cssColour('--text-dim');
  return {
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: true } },
    axes: [
      { stroke: axis, grid: GRID, size: 28, space: 60, values: (_u, ticks) => ticks.map(dayTick) },
      { stroke: axis, grid: GRID, size: 40 },
    ],
    series: [{}, { label: 'EF', stroke: cssColour('--cadence'), width: 1.5, points: { size: 6 } }],
  };
}

function Figure({ label, value, note }: { label: string; value: string; note?: string }) {
  return (
    <div class="trend-figure">
      <span class="trend-figure-label">{label}</span>
      <span class="trend-figure-value">{value}</span>
      {note && <span class="trend-figure-note">{note}</span>}
    </div>
  );
}

function Controls({
  days,
  onDays,
  children,
}: {
  days: number;
  onDays: (days: number) => void;
  children?: ComponentChildren;
}) {
  return (
    <div class="trend-controls">
      <Segmented
        options={WINDOW_CHOICES.map((choice) => ({ value: choice, label: `${choice} 天` }))}
        value={days}
        onChange={onDays}
        label="时间范围"
      />
      <label class="trend-toggle">
        <input
          type="checkbox"
          checked={analyticsPowerOnly.value}
          onChange={(event) => (analyticsPowerOnly.value = (event.target as HTMLInputElement).checked)}
        />
        <span>仅含功率数据的骑行</span>
      </label>
      {children}
    </div>
  );
}

function ModelFigures({ model }: { model: PowerModel }) {
  return (
    <div class="trend-figures">
      <Figure label="CP 临界功率" value={figureText(model.cp, 0, ' W')} />
      <Figure label="W′ 无氧储备" value={model.wPrime === null ? '—' : `${(model.wPrime / 1000).toFixed(1)} kJ`} />
      <Figure label="eFTP" value={figureText(model.eFtp, 0, ' W')} />
      <Figure label="峰值功率" value={figureText(model.pMax, 0, ' W')} />
      <Figure label="5 分钟功率" value={figureText(model.map5m, 0, ' W')} />
      <Figure label="VO2max 估算" value={figureText(model.vo2max, 1)} />
      <Figure label="5 分钟综合分" value={figureText(model.compoundScore5m)} />
    </div>
  );
}

function ActivityRow({ ride }: { ride: RecentActivity }) {
  return (
    <tr>
      <td>{ride.date}</td>
      <td class="trend-ride-name">
        {ride.name}
        <span class={`trend-source trend-source-${ride.source}`}>{sourceLabel(ride.source)}</span>
      </td>
      <td>{durationText(ride.durationS)}</td>
      <td>{figureText(ride.distanceKm, 1, ' km')}</td>
      <td>{figureText(ride.tss, 0)}</td>
      <td>{figureText(ride.np, 0, ' W')}</td>
      <td>{figureText(ride.avgHr, 0)}</td>
      <td>{figureText(ride.ef, 2)}</td>
    </tr>
  );
}

function Summary({ summary }: { summary: AnalyticsSummary }) {
  const { pmc, powerProfile, tid, efficiency, counts } = summary;
  const current = pmc.current;
  const weekly = pmc.weekly;
  const pmcData = useMemo(() => pmcColumns(pmc.series) as uPlot.AlignedData, [pmc.series]);
  const curveData = useMemo(
    () => powerCurveColumns(powerProfile.curve, powerProfile.model) as uPlot.AlignedData,
    [powerProfile],
  );
  const efData = useMemo(() => efficiencyColumns(efficiency.points) as uPlot.AlignedData, [efficiency.points]);

  return (
    <div class="trend-grid">
      <section class="trend-card trend-status" aria-label="训练状态">
        <header class="trend-card-head">
          <h3>训练状态</h3>
          <span class={`trend-badge tone-${statusTone(current.statusKey)}`}>{current.statusLabel}</span>
        </header>
        <p class="trend-diagnosis">{current.diagnosis}</p>
        <div class="trend-figures">
          <Figure label="CTL 体能" value={figureText(current.ctl, 1)} />
          <Figure label="ATL 疲劳" value={figureText(current.atl, 1)} />
          <Figure label="TSB 状态" value={figureText(current.tsb, 1)} />
          <Figure label="7 天增速" value={figureText(current.rampRate, 1)} />
        </div>
        <p class="trend-counts dim">
          共 {counts.totalRides} 次骑行 · 本地 {counts.localRides} · Strava {counts.stravaRides}
          {counts.stravaDeduped > 0 && ` · 去重 ${counts.stravaDeduped}`}
          {counts.filteredOut > 0 && ` · 无功率已筛除 ${counts.filteredOut}`}
        </p>
      </section>

      <section class="trend-card" aria-label="本周负荷">
        <header class="trend-card-head">
          <h3>近 7 天负荷</h3>
          {weekly.monotonyWarning && <span class="trend-badge tone-danger">单调性偏高</span>}
        </header>
        <div class="trend-figures">
          <Figure label="TSS" value={figureText(weekly.tss, 0)} />
          <Figure label="时长" value={figureText(weekly.hours, 1, ' h')} />
          <Figure label="骑行" value={`${weekly.rides} 次`} />
          <Figure label="距离" value={figureText(weekly.distanceKm, 1, ' km')} />
          <Figure label="单调性" value={figureText(weekly.monotony, 2)} />
          <Figure label="训练压力" value={figureText(weekly.strain, 0)} />
        </div>
      </section>

      <section class="trend-card trend-wide" aria-label="体能管理曲线">
        <header class="trend-card-head">
          <h3>体能 · 疲劳 · 状态</h3>
          <span class="chart-legend">
            <span class="legend-ctl">CTL</span>
            <span class="legend-atl">ATL</span>
            <span class="legend-tsb">TSB</span>
            <span class="legend-tss">每日 TSS</span>
          </span>
        </header>
        <TrendChart label="体能管理曲线" height={220} options={pmcOptions} data={pmcData} />
      </section>

      <section class="trend-card trend-wide" aria-label="功率曲线">
        <header class="trend-card-head">
          <h3>功率-时长曲线</h3>
          <span class="chart-legend">
            <span class="legend-all">全部</span>
            <span class="legend-90">90 天</span>
            <span class="legend-42">42 天</span>
            <span class="legend-cp">CP 模型</span>
          </span>
        </header>
        {hasPowerBests(powerProfile.curve) ? (
          <TrendChart label="功率-时长曲线" height={220} options={curveOptions} data={curveData} />
        ) : (
          <p class="dim">还没有带功率的本地骑行。</p>
        )}
        <ModelFigures model={powerProfile.model} />
      </section>

      <section class="trend-card" aria-label="强度分布">
        <header class="trend-card-head">
          <h3>强度分布 · 近 {tid.days} 天</h3>
          <span class="trend-badge tone-accent">{tid.model}</span>
        </header>
        {tid.totalSeconds > 0 ? (
          <>
            <div class="intensity-bar">
              {intensityParts(tid).map((part) =>
                part.pct > 0 ? (
                  <span
                    key={part.key}
                    class={`intensity-${part.key}`}
                    style={{ width: `${part.pct}%` }}
                    title={`${part.label} · ${durationText(part.seconds)}`}
                  />
                ) : null,
              )}
            </div>
            <ul class="intensity-legend">
              {intensityParts(tid).map((part) => (
                <li key={part.key}>
                  <span class={`swatch intensity-${part.key}`} />
                  {part.label} <b>{part.pct.toFixed(1)}%</b>
                </li>
              ))}
            </ul>
            <p class="dim">极化指数 {figureText(tid.polarizationIndex, 2)}</p>
          </>
        ) : (
          <p class="dim">近 {tid.days} 天没有功率区间数据。</p>
        )}
      </section>

      <section class="trend-card" aria-label="有氧效率">
        <header class="trend-card-head">
          <h3>有氧效率 EF</h3>
        </header>
        <div class="trend-figures">
          <Figure label="近 4 周" value={figureText(efficiency.recent4wEf, 2)} />
          <Figure label="此前 8 周" value={figureText(efficiency.prev8wEf, 2)} />
          <Figure label="变化" value={signedPct(efficiency.trendPct)} />
        </div>
        {efficiency.points.length > 0 ? (
          <TrendChart label="有氧效率趋势" height={160} options={efficiencyOptions} data={efData} />
        ) : (
          <p class="dim">需要 15 分钟以上、同时有功率和心率的骑行。</p>
        )}
      </section>

      <section class="trend-card trend-wide" aria-label="近期骑行">
        <header class="trend-card-head">
          <h3>近期骑行</h3>
        </header>
        {summary.recentActivities.length > 0 ? (
          <div class="trend-table-wrap">
            <table class="trend-table">
              <thead>
                <tr>
                  <th>日期</th>
                  <th>名称</th>
                  <th>时长</th>
                  <th>距离</th>
                  <th>TSS</th>
                  <th>NP</th>
                  <th>心率</th>
                  <th>EF</th>
                </tr>
              </thead>
              <tbody>
                {summary.recentActivities.map((ride) => (
                  <ActivityRow key={ride.id} ride={ride} />
                ))}
              </tbody>
            </table>
          </div>
        ) : (
          <p class="dim">还没有骑行记录。</p>
        )}
      </section>
    </div>
  );
}

export function TrendsView() {
  const [days, setDays] = useState<number>(DEFAULT_WINDOW_DAYS);
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  /** The summary's read failed and is being tried again. */
  const [failure, setFailure] = useState<string | null>(null);
  /** Raised when a Strava sync brought new rides: the summary is asked again. */
  const [stravaSyncs, setStravaSyncs] = useState(0);
  const powerOnly = analyticsPowerOnly.value;
  const stravaFeature = live.value?.features.strava ?? false;

  // Read until it answers; a newer choice, or closing the view, ends the read.
  useEffect(() => {
    const read = new AbortController();
    setLoad((previous) => (previous.state === 'ready' ? previous : { state: 'loading' }));
    void readRetried((failures) => api.analyticsSummary(days, powerOnly, read.signal, failures), {
      signal: read.signal,
      tell: (message) => setFailure(message),
      untell: () => {
        if (!read.signal.aborted) setFailure(null);
      },
    }).then((summary) => {
      if (summary === null) return;
      setLoad({ state: 'ready', summary });
      // The ride review takes CP and W′ from the power model once it is known.
      const { cp, wPrime } = summary.powerProfile.model;
      summaryPowerModel.value = { cp, wPrime };
    });
    return () => {
      read.abort();
      setFailure(null);
    };
  }, [days, powerOnly, stravaSyncs]);

  return (
    <div class="trends" aria-busy={load.state === 'loading'}>
      <Controls days={days} onDays={setDays}>
        {load.state === 'ready' && stravaFeature && (
          <StravaSync strava={load.summary.strava} onSynced={() => setStravaSyncs((n) => n + 1)} />
        )}
      </Controls>
      {failure !== null && (
        <p class="form-error" role="alert">
          {failure}
        </p>
      )}
      {load.state === 'loading' && failure === null && <p class="dim">正在计算体能趋势…</p>}
      {load.state === 'ready' && <Summary summary={load.summary} />}
    </div>
  );
}
