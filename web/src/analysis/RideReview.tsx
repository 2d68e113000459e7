// "单次复盘": the rides to choose from (the ride in progress and the saved
// rides) and, for the chosen one, its headline figures, charts, zones,
// intervals, summary notes and downloads.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo } from 'preact/hooks';
import type uPlot from 'uplot';
import { clock } from '../cockpit/stages';
import { fileLink, whileOnline } from '../components/needsProgram';
import { online } from '../state/reads';
import { defaultsFiguresText } from '../api/file_errors';
import { profile, profileUnreadable } from '../state/store';
import { RideAnalyzer, type RideAnalysis, type RideInterval, type RrData } from './ride-analysis';
import { Chart, dfaChart, mmpChart, Scatter, traceChart, useSteady, wBalanceChart, ZoneBars } from './ReviewCharts';
import {
  chooseRide,
  chosenRide,
  followLiveRide,
  leaveReview,
  listError,
  liveOffered,
  liveRideFile,
  liveRideTold,
  loadRecordings,
  recordingFiles,
  refreshLiveRide,
  rideDocument,
  rideError,
  summaryPowerModel,
} from './review';
import {
  exportLinks,
  jsonlName,
  LIVE,
  mmpColumns,
  rideTitle,
  sameColumns,
  savedRides,
  SeriesColumns,
  shown,
  TraceColumns,
} from './review-data';

const POWER_PALETTE = ['--zone-1', '--zone-2', '--zone-3', '--zone-4', '--zone-5', '--zone-6', '--zone-7'].map(
  (v) => `var(${v})`,
);
const HR_PALETTE = ['--zone-1', '--zone-2', '--zone-3', '--zone-4', '--zone-6'].map((v) => `var(${v})`);
/** Points per curve over time: about two per pixel of the widest chart on a high-density screen. */
const CURVE_POINTS = 3000;

const CADENCE_PALETTE = ['--zone-1', '--zone-6', '--zone-5', '--zone-3', '--zone-2', '--zone-7'].map(
  (v) => `var(${v})`,
);

type FigureKey = Exclude<
  keyof RideAnalysis,
  | 'poincare'
  | 'wBalSeries'
  | 'dfaSeries'
  | 'estimatedVt1'
  | 'rrData'
  | 'intervals'
  | 'quadrant'
  | 'mmp'
  | 'powerZones'
  | 'hrZones'
  | 'cadenceZones'
  | 'summaryNotes'
>;

/** The headline figures, in the order shown: key, label, unit and the decimals each is computed to. */
const HEADLINE: [FigureKey, string, string, number][] = [
  ['avgPower', '平均功率', 'W', 0],
  ['maxPower', '最大功率', 'W', 0],
  ['npPower', '标准化功率', 'W', 0],
  ['ifFactor', '强度因子 IF', '', 2],
  ['tss', 'TSS', '', 1],
  ['vi', '变异指数 VI', '', 2],
  ['wkgNp', 'NP 功体比', 'W/kg', 2],
  ['workKj', '做功', 'kJ', 1],
  ['workAboveFtpKj', 'FTP 以上做功', 'kJ', 1],
  ['kcal', '热量', 'kcal', 0],
  ['avgHr', '平均心率', 'bpm', 0],
  ['maxHr', '最大心率', 'bpm', 0],
  ['ef', '效率因子 EF', '', 2],
  ['decouplingPct', '有氧脱钩', '%', 1],
  ['trimp', 'TRIMP', '', 1],
  ['avgCadence', '平均踏频', 'rpm', 0],
  ['maxCadence', '最大踏频', 'rpm', 0],
  ['coastPct', '滑行占比', '%', 1],
  ['avgTorque', '平均扭矩', 'N·m', 1],
  ['avgBalanceLeft', '左腿占比', '%', 1],
];

function Figure({ name, label, value, unit }: { name: string; label: string; value: string; unit?: string }) {
  return (
    <div class="review-figure">
      <span class="dim">{label}</span>
      <span>
        <span class="figure" data-testid={`fig-${name}`}>
          {value}
        </span>
        {unit && value !== '--' && <span class="unit"> {unit}</span>}
      </span>
    </div>
  );
}

function Card({ title, children, wide }: { title: string; children: ComponentChildren; wide?: boolean }) {
  return (
    <section class={`review-card${wide ? ' is-wide' : ''}`} aria-label={title}>
      <h4>{title}</h4>
      {children}
    </section>
  );
}

/**
 * While the program is away every read fails alike: the review says so in
 * place of a failure, as the cockpit does for the ride in progress shown as
 * last read; a saved ride shown has nothing to update.
 */
function awayWords(chosen: string | null, shown: boolean): string | null {
  if (chosen === null) return null;
  if (!shown) return '离线 · Torvi 恢复连接后继续读取';
  return chosen === LIVE ? '离线 · 数据未更新' : null;
}

function RideList({ offered }: { offered: boolean }) {
  const files = recordingFiles.value;
  const away = online.value === false;
  const rides = useMemo(() => savedRides(files ?? []), [files]);
  const chosen = chosenRide.value;
  return (
    <nav class="review-rides" aria-label="骑行记录">
      {offered && (
        <button
          type="button"
          class={`ride-choice is-live${chosen === LIVE ? ' is-on' : ''}`}
          aria-pressed={chosen === LIVE}
          {...whileOnline()}
          onClick={() => chooseRide(LIVE)}
        >
          <span class="ride-title">进行中的骑行</span>
          <span class="dim">实时 · 每 3 秒刷新</span>
        </button>
      )}
      {rides.map((ride) => (
        <button
          key={ride.name}
          type="button"
          class={`ride-choice${chosen === ride.name ? ' is-on' : ''}`}
          aria-pressed={chosen === ride.name}
          title={ride.name}
          {...whileOnline()}
          onClick={() => chooseRide(ride.name)}
        >
          <span class="ride-title">{rideTitle(ride.name, ride.startedMs)}</span>
          <span class="dim">
            {ride.routeName ?? ''} · {clock(ride.activeSeconds ?? null)}
          </span>
        </button>
      ))}
      {files === null && !listError.value && !away && <p class="dim">正在读取记录…</p>}
      {listError.value && !away && <p class="form-error">{listError.value}</p>}
      {files !== null && rides.length === 0 && !offered && <p class="dim">还没有保存的骑行。</p>}
    </nav>
  );
}

/** Why HRV and DFA-α1 are missing, by what the RR intervals are. */
const NOT_BEATS: Record<Exclude<RrData, 'beats'>, string> = { none: '没有 RR 间期数据', perRow: '无逐拍心跳数据' };

function Dfa({ a }: { a: RideAnalysis }) {
  const data = useMemo<uPlot.AlignedData>(() => {
    const points = a.dfaSeries ?? [];
    return [points.map((p) => p[0]), points.map((p) => p[1])];
  }, [a.dfaSeries]);
  if (a.rrData !== 'beats') return <p class="dim">{NOT_BEATS[a.rrData]}，无法计算 DFA-α1。</p>;
  if (!a.dfaSeries?.length) return <p class="dim">RR 间期不足，无法计算 DFA-α1。</p>;
  return (
    <>
      <div class="card-figures">
        <Figure name="dfaAvg" label="平均 α1" value={shown(a.dfaAvg)} />
        <Figure
          name="estimatedVt1"
          label="有氧阈值估算"
          value={a.estimatedVt1 ? `${a.estimatedVt1.watts} W / ${a.estimatedVt1.hr} bpm` : '--'}
        />
        <span class="dim band-key">绿色带：α1 0.68–0.82</span>
      </div>
      <Chart make={dfaChart} data={data} label="DFA-α1 随时间" />
    </>
  );
}

// The scatter plots are drawn again only when their points or shares changed:
// a refresh of a long ride adds a kept point only every few fetches.
function Quadrants({ a }: { a: RideAnalysis }) {
  const q = a.quadrant;
  const points = useSteady(q.points, sameColumns);
  const { thresholdCadence, thresholdTorque, q1Pct, q2Pct, q3Pct, q4Pct } = q;
  const plot = useMemo(() => {
    const maxCad = Math.max(130, ...points.map((p) => p[0]));
    const maxTorque = Math.max(Math.ceil(thresholdTorque * 2), ...points.map((p) => Math.ceil(p[1])));
    return (
      <QuadrantPlot
        points={points}
        maxCad={maxCad}
        maxTorque={maxTorque}
        cadence={thresholdCadence}
        torque={thresholdTorque}
        shares={[q1Pct, q2Pct, q3Pct, q4Pct]}
      />
    );
  }, [points, thresholdCadence, thresholdTorque, q1Pct, q2Pct, q3Pct, q4Pct]);
  if (q.totalSamples === 0) return <p class="dim">没有同时带功率与踏频的数据。</p>;
  return plot;
}

interface QuadrantPlotProps {
  points: [number, number][];
  maxCad: number;
  maxTorque: number;
  cadence: number;
  torque: number;
  /** Q1 … Q4 in percent. */
  shares: number[];
}

function QuadrantPlot({
  points,
  maxCad,
  maxTorque,
  cadence,
  torque,
  shares: [q1Pct, q2Pct, q3Pct, q4Pct],
}: QuadrantPlotProps) {
  return (
    <Scatter
      label="踏频-扭矩象限"
      points={points}
      x={[0, maxCad]}
      y={[0, maxTorque]}
      xUnit="rpm"
      yUnit="N·m"
      guides={{ x: cadence, y: torque }}
      colour="var(--cadence)"
    >
      <text class="quadrant-share" x="312" y="26" text-anchor="end" data-testid="quadrant-q1">
        Q1 {q1Pct}%
      </text>
      <text class="quadrant-share" x="44" y="26" data-testid="quadrant-q2">
        Q2 {q2Pct}%
      </text>
      <text class="quadrant-share" x="44" y="196" data-testid="quadrant-q3">
        Q3 {q3Pct}%
      </text>
      <text class="quadrant-share" x="312" y="196" text-anchor="end" data-testid="quadrant-q4">
        Q4 {q4Pct}%
      </text>
    </Scatter>
  );
}

const NO_POINTS: [number, number][] = [];

function Poincare({ a }: { a: RideAnalysis }) {
  const points = useSteady(a.poincare ?? NO_POINTS, sameColumns);
  const plot = useMemo(() => {
    if (points.length === 0) return null;
    const values = points.flat();
    const low = Math.floor(Math.min(...values) / 100) * 100;
    const high = Math.ceil(Math.max(...values) / 100) * 100;
    const range: [number, number] = [low, high === low ? low + 100 : high];
    return (
      <Scatter
        label="Poincaré 图"
        points={points}
        x={range}
        y={range}
        xUnit="RRₙ ms"
        yUnit="RRₙ₊₁"
        guides={{ diagonal: true }}
        colour="var(--heart)"
      />
    );
  }, [points]);
  if (a.rrData !== 'beats') return <p class="dim">{NOT_BEATS[a.rrData]}，无法计算心率变异性。</p>;
  return (
    <>
      <div class="card-figures">
        <Figure name="rmssd" label="RMSSD" value={shown(a.rmssd)} unit="ms" />
        <Figure name="sdnn" label="SDNN" value={shown(a.sdnn)} unit="ms" />
        <Figure name="sd1" label="SD1" value={shown(a.sd1)} unit="ms" />
        <Figure name="sd2" label="SD2" value={shown(a.sd2)} unit="ms" />
      </div>
      {plot}
    </>
  );
}

const sameInterval = (a: RideInterval, b: RideInterval) =>
  (Object.keys(a) as (keyof RideInterval)[]).every((key) => Object.is(a[key], b[key]));

/** One row, drawn again only when its values changed: a refresh of a ride in progress changes the last few. */
function IntervalRow({ interval }: { interval: RideInterval }) {
  const steady = useSteady(interval, sameInterval);
  return useMemo(
    () => (
      <tr>
        <td>{steady.label}</td>
        <td>{clock(steady.startSec)}</td>
        <td>{clock(steady.durationS)}</td>
        <td>{shown(steady.targetW)}</td>
        <td>{shown(steady.avgPower)}</td>
        <td>{shown(steady.npPower)}</td>
        <td>{shown(steady.avgHr)}</td>
        <td>{shown(steady.avgCadence)}</td>
        <td>{shown(steady.ef, 2)}</td>
        <td>{steady.wBalDropPct}%</td>
      </tr>
    ),
    [steady],
  );
}

function Intervals({ a }: { a: RideAnalysis }) {
  if (a.intervals.length === 0) return <p class="dim">这次骑行太短，没有自动分段。</p>;
  return (
    <div class="table-scroll">
      <table class="intervals">
        <thead>
          <tr>
            <th>分段</th>
            <th>开始</th>
            <th>时长</th>
            <th>目标 W</th>
            <th>平均 W</th>
            <th>NP W</th>
            <th>心率</th>
            <th>踏频</th>
            <th>EF</th>
            <th>W′ 消耗</th>
          </tr>
        </thead>
        <tbody>
          {a.intervals.map((interval, i) => (
            <IntervalRow key={i} interval={interval} />
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Review({ a, trace }: { a: RideAnalysis; trace: uPlot.AlignedData }) {
  // Kept with the review: a refresh of a ride in progress groups only the W′ points it added.
  const wBalColumns = useMemo(() => new SeriesColumns(), []);
  const wBal = useMemo(
    () => wBalColumns.columns(a.wBalSeries, CURVE_POINTS) as uPlot.AlignedData,
    [a.wBalSeries, wBalColumns],
  );
  const mmp = useMemo(() => mmpColumns(a.mmp) as uPlot.AlignedData, [a.mmp]);
  const unreadable = profileUnreadable.value;
  return (
    <>
      {unreadable && (
        <p class="review-warning" role="note" data-testid="review-defaults">
          {defaultsFiguresText('这次骑行的区间、功体比、TSS 与强度因子', unreadable)}
        </p>
      )}
      {a.rrData !== 'beats' && (
        <p class="review-warning" role="note">
          {a.rrData === 'none'
            ? '这次骑行没有 RR 间期数据，心率变异性与 DFA-α1 无从计算。'
            : '这次骑行没有逐拍心跳数据（只有每秒一个 RR 值），心率变异性与 DFA-α1 不予计算。'}
        </p>
      )}
      <section class="review-figures" aria-label="主要数据">
        <Figure name="durationS" label="时长" value={clock(a.durationS)} />
        {HEADLINE.map(([key, label, unit, digits]) => (
          <Figure key={key} name={key} label={label} value={shown(a[key], digits)} unit={unit} />
        ))}
      </section>
      {a.summaryNotes.length > 0 && (
        <ul class="review-notes" aria-label="小结">
          {a.summaryNotes.map((note) => (
            <li key={note}>{note}</li>
          ))}
        </ul>
      )}
      <div class="review-grid">
        <Card title="功率 · 心率 · 踏频" wide>
          <div class="chart-legend">
            <span class="legend-power">功率 W</span>
            <span class="legend-target">目标 W</span>
            <span class="legend-heart">心率 bpm</span>
            <span class="legend-cadence">踏频 rpm</span>
          </div>
          <Chart make={traceChart} data={trace} label="功率、心率与踏频随时间" />
        </Card>
        <Card title="W′ 平衡">
          <div class="card-figures">
            <Figure name="wBalMinPct" label="最低" value={shown(a.wBalMinPct)} unit="%" />
            <Figure name="matchesBurned" label="高功突击" value={String(a.matchesBurned)} unit="次" />
          </div>
          {a.wBalMinPct === null ? (
            <p class="dim">功率数据不足。</p>
          ) : (
            <Chart make={wBalanceChart} data={wBal} label="W′ 平衡随时间" />
          )}
        </Card>
        <Card title="最佳平均功率">
          {mmp[0].length === 0 ? (
            <p class="dim">没有功率数据。</p>
          ) : (
            <Chart make={mmpChart} data={mmp} label="最佳平均功率曲线" />
          )}
        </Card>
        <Card title="踏频-扭矩象限">
          <Quadrants a={a} />
        </Card>
        <Card title="心率变异性">
          <Poincare a={a} />
        </Card>
        <Card title="DFA-α1" wide>
          <Dfa a={a} />
        </Card>
        <Card title="区间分布" wide>
          <div class="zones">
            <ZoneBars title="功率区间" zones={a.powerZones} palette={POWER_PALETTE} />
            <ZoneBars title="心率区间" zones={a.hrZones} palette={HR_PALETTE} />
            <ZoneBars title="踏频区间" zones={a.cadenceZones} palette={CADENCE_PALETTE} />
          </div>
        </Card>
        <Card title="自动分段" wide>
          <Intervals a={a} />
        </Card>
      </div>
    </>
  );
}

export function RideReview() {
  const powerProfile = summaryPowerModel.value;
  const offered = liveOffered.value;
  const files = recordingFiles.value;
  const chosen = chosenRide.value;
  const doc = rideDocument.value;

  useEffect(() => {
    void loadRecordings();
    return leaveReview;
  }, []);

  const told = liveRideTold.value;
  // The first choice: the ride in progress, else the newest saved ride; none while the review says what became of a ride.
  useEffect(() => {
    if (chosen !== null || told !== null) return;
    if (offered) chooseRide(LIVE);
    else if (files) {
      const newest = savedRides(files)[0];
      if (newest) chooseRide(newest.name);
    }
  }, [chosen, offered, files, told]);

  useEffect(() => (chosen === LIVE ? refreshLiveRide() : undefined), [chosen]);
  // The ride in progress shown was saved, discarded or left behind by a restart: the review follows it.
  const liveFile = liveRideFile.value;
  useEffect(() => void followLiveRide(), [liveFile]);

  const { ftp, weight, maxHr, restHr } = profile.value;
  // One analyzer per profile: a ride in progress that only grew is analysed from where the last fetch left off.
  const analyzer = useMemo(
    () => new RideAnalyzer({ ftp, weight, maxHr, restHr }, powerProfile),
    [ftp, weight, maxHr, restHr, powerProfile?.cp, powerProfile?.wPrime],
  );
  const analysis = useMemo(() => (doc ? analyzer.analyze(doc.rows, doc.rrIntervals) : null), [doc, analyzer]);
  // A refresh of a ride in progress reads only the rows it added into the trace.
  const traceColumns = useMemo(() => new TraceColumns(), []);
  const trace = useMemo(
    () => (doc ? (traceColumns.columns(doc.rows, CURVE_POINTS) as uPlot.AlignedData) : null),
    [doc, traceColumns],
  );

  // The same element while the ride is unchanged: Preact then skips the whole
  // review when something above it is drawn again.
  const review = useMemo(() => (analysis && trace ? <Review a={analysis} trace={trace} /> : null), [analysis, trace]);

  const hasJsonl = chosen === LIVE || (!!doc && !!files?.some((f) => f.name === jsonlName(doc.file)));
  const away = online.value === false;
  const awayText = away ? awayWords(chosen, doc !== null) : null;
  return (
    <div class="review">
      <RideList offered={offered} />
      <div class="review-main" aria-busy={chosen !== null && !doc && !rideError.value}>
        {chosen !== null && (
          <header class="review-head">
            <div>
              <h3>
                {chosen === LIVE
                  ? '进行中的骑行'
                  : rideTitle(chosen, recordingFiles.value?.find((f) => f.name === chosen)?.startedMs)}
              </h3>
              {doc && <span class="dim">{doc.routeName}</span>}
            </div>
            {doc && (
              <nav class="review-exports" aria-label="导出">
                {exportLinks(chosen, doc.file, hasJsonl).map((link) => (
                  <a key={link.label} {...fileLink(link.href)}>
                    {link.label}
                  </a>
                ))}
              </nav>
            )}
          </header>
        )}
        {told && (
          <p class="dim" role="status" data-testid="live-ride-told">
            {told}
          </p>
        )}
        {awayText && (
          <p class="dim" role="status" data-testid="review-offline">
            {awayText}
          </p>
        )}
        {rideError.value && !away && <p class="form-error">{rideError.value}</p>}
        {chosen !== null && !doc && !rideError.value && !away && <p class="dim">正在读取骑行数据…</p>}
        {doc && doc.rows.length === 0 && <p class="dim">这次骑行还没有数据。</p>}
        {doc && doc.rows.length > 0 && review}
      </div>
    </div>
  );
}
