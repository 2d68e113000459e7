import { describe, expect, it } from 'vitest';
import {
  alpha1,
  analyzeRide,
  cleanRr,
  RideAnalyzer,
  type AnalysisRow,
  type RideAnalysis,
  type RrData,
} from '../src/analysis/ride-analysis';
import { beatRide, madeUpRide, seededRandom } from './ride-fixtures';

const steady = (count: number, fields: AnalysisRow, from = 0): AnalysisRow[] =>
  Array.from({ length: count }, (_, i) => ({ t: from + i, ...fields }));

const timed = (blocks: [number, number][]): AnalysisRow[] => {
  const rows: AnalysisRow[] = [];
  for (const [seconds, w] of blocks) rows.push(...steady(seconds, { w }, rows.length));
  return rows;
};

// The linear congruential series of the DFA check value: xₖ₊₁ = (1103515245·xₖ + 12345) mod 2³¹.
function lcgRr(count: number): number[] {
  let x = 42n;
  const rr: number[] = [];
  for (let k = 0; k < count; k++) {
    x = (1103515245n * x + 12345n) % 2n ** 31n;
    const u = Number(x) / 2 ** 31;
    rr.push(800 + 10 * Math.sin((2 * Math.PI * k) / 25) + 60 * (u - 0.5));
  }
  return rr;
}

describe('load and intensity', () => {
  it('an hour at FTP is one hundred TSS, cut into quarters', () => {
    const a = analyzeRide(steady(3600, { w: 200 }), [], { ftp: 200 });
    expect(a).toMatchObject({ durationS: 3600, avgPower: 200, maxPower: 200, npPower: 200, ifFactor: 1, tss: 100 });
    expect(a).toMatchObject({ vi: 1, wkgNp: 2.86, workKj: 720, workAboveFtpKj: 0, kcal: 720 });
    expect(a.intervals.map((i) => [i.label, i.startSec, i.durationS])).toEqual([
      ['第 1/4 段', 0, 900],
      ['第 2/4 段', 900, 900],
      ['第 3/4 段', 1800, 900],
      ['第 4/4 段', 2700, 900],
    ]);
    expect(a.summaryNotes).toEqual(['无氧储备最低 100%', '参考恢复 28 小时']);
  });

  it('29 power values have no normalised power and only short best powers', () => {
    const a = analyzeRide(steady(29, { w: 180, hr: 140 }), [], { ftp: 200 });
    for (const key of ['npPower', 'ifFactor', 'tss', 'vi', 'wkgNp', 'ef'] as const) expect(a[key]).toBeNull();
    expect(a.avgPower).toBe(180);
    expect(a.mmp).toMatchObject({ '1s': 180, '5s': 180, '15s': 180, '30s': null, '60m': null });
    expect(a.intervals).toEqual([]);
  });

  it('an empty ride gives nulls and empty shares, never NaN', () => {
    const a = analyzeRide([], [], {});
    expect(a.avgPower).toBeNull();
    expect(a.trimp).toBeNull();
    expect(a.wBalMinPct).toBeNull();
    expect(a.quadrant).toMatchObject({ totalSamples: 0, q1Pct: 0, q4Pct: 0, thresholdTorque: 22.5 });
    expect([...a.powerZones, ...a.hrZones, ...a.cadenceZones].every((z) => z.pct === 0)).toBe(true);
    expect(JSON.stringify(a)).not.toContain('NaN');
  });
});

describe('W′ balance', () => {
  // FTP 250 without a power profile: CP 255, W′ 15 000 J; 505 W is CP + 250 W.
  const effort = timed([
    [120, 100],
    [60, 505],
    [120, 100],
  ]);

  it('a minute at CP + 250 W empties W′ and burns one match', () => {
    const a = analyzeRide(effort, [], { ftp: 250 });
    expect(a.wBalMinPct).toBe(0);
    expect(a.matchesBurned).toBe(1);
    expect(a.wBalSeries[179]).toEqual([179, 0]);
    expect(a.summaryNotes).toContain('无氧储备最低 0% · 消耗 1 次高功突击');
    // A ride that ends inside the effort counts it too.
    expect(analyzeRide(effort.slice(0, 170), [], { ftp: 250 }).matchesBurned).toBe(1);
  });

  it('a power profile replaces CP and W′', () => {
    const a = analyzeRide(effort, [], { ftp: 250 }, { cp: 205, wPrime: 20000 });
    // 60 s at CP + 300 W drain 18 000 of 20 000 J.
    expect(a.wBalMinPct).toBe(10);
    // Implausible models fall back to CP = 1.02 FTP and W′ = 15 000 J.
    expect(analyzeRide(effort, [], { ftp: 250 }, { cp: 50, wPrime: 100 }).wBalMinPct).toBe(0);
  });

  it('a 20 s gap restores part of W′, breaks the curve and closes the effort', () => {
    const rows = [...effort.slice(0, 180), ...effort.slice(180).map((r) => ({ ...r, t: (r.t as number) + 20 }))];
    const a = analyzeRide(rows, [], { ftp: 250 });
    const gapAt = a.wBalSeries.findIndex(([, v]) => v === null);
    expect(a.wBalSeries[gapAt]).toEqual([180, null]);
    const afterGap = a.wBalSeries[gapAt + 1][1] as number;
    // 21 s of recovery: 100 × (1 − e^(−255·21/15000)) ≈ 30 %, plus one second at 100 W.
    expect(afterGap).toBeGreaterThan(29);
    expect(afterGap).toBeLessThan(33);
    expect(a.matchesBurned).toBe(1);
  });
});

describe('intervals, best powers and zones', () => {
  const blocks: [number, number][] = [];
  for (let i = 0; i < 15; i++) blocks.push([60, 300], [60, 100]);
  const rows = timed(blocks).map((r) => ({ ...r, hr: 150 }));
  const a = analyzeRide(rows, [], { ftp: 250 });

  it('finds the first twelve efforts', () => {
    expect(a.intervals.map((i) => i.label)).toEqual(Array.from({ length: 12 }, (_, i) => `发力段 #${i + 1}`));
    expect(a.intervals[0]).toMatchObject({ startSec: 0, durationS: 79 });
    expect(a.intervals[1]).toMatchObject({ startSec: 134, durationS: 65, avgHr: 150 });
  });

  it('takes the best mean over consecutive power values', () => {
    expect(a.mmp).toEqual({
      '1s': 300,
      '5s': 300,
      '15s': 300,
      '30s': 300,
      '1m': 300,
      '2m': 200,
      '3m': 233,
      '5m': 220,
      '10m': 200,
      '15m': 207,
      '20m': 200,
      '60m': null,
    });
  });

  it('counts zone seconds with exact bounds', () => {
    const seconds = Object.fromEntries(a.powerZones.map((z) => [z.key, z.seconds]));
    expect(seconds).toEqual({ Z1: 900, Z2: 0, Z3: 0, Z4: 0, Z5: 0, Z6: 900, Z7: 0 });
    expect(a.powerZones[5]).toMatchObject({ label: '无氧容量', range: '300–375 W', pct: 50 });
    expect(a.powerZones[0].range).toBe('< 138 W');
    expect(a.powerZones[6].range).toBe('≥ 375 W');
  });

  it.each([
    [109, 'Z1'],
    [110, 'Z2'],
    [150, 'Z3'],
    [299, 'Z6'],
    [300, 'Z7'],
  ])('%i W at FTP 200 is %s', (w, zone) => {
    const z = analyzeRide([{ w }], [], { ftp: 200 }).powerZones.find((entry) => entry.seconds === 1);
    expect(z?.key).toBe(zone);
  });

  it('puts cadences and heart rates in their zones', () => {
    const cads = [0, 0.5, 69, 70, 79.9, 80, 99, 100];
    const c = analyzeRide(
      cads.map((cad) => ({ cad })),
      [],
      {},
    ).cadenceZones.map((z) => z.seconds);
    expect(c).toEqual([1, 2, 2, 1, 1, 1]);
    const h = analyzeRide([{ hr: 113 }, { hr: 114 }, { hr: 171 }], [], { maxHr: 190 }).hrZones.map((z) => z.seconds);
    expect(h).toEqual([1, 1, 0, 0, 1]);
  });

  it('uses stage names over efforts', () => {
    const staged = [...steady(20, { w: 150, stage: ' A ' }), ...steady(20, { w: 250, stage: 'B' }, 20)];
    const labels = analyzeRide(staged, [], { ftp: 200 }).intervals.map((i) => [i.label, i.startSec, i.avgPower]);
    expect(labels).toEqual([
      ['A', 0, 150],
      ['B', 20, 250],
    ]);
  });

  it('takes the normalised power of the ride and of each stage by one rule', () => {
    // Stage A's 31 means fall from 400 to 100 W in steps of 10 W: 289 W. A stage
    // shorter than one window shows its mean power instead.
    const staged = [
      ...steady(30, { w: 400, stage: 'A' }),
      ...steady(30, { w: 100, stage: 'A' }, 30),
      ...steady(60, { w: 200, stage: 'B' }, 60),
      ...steady(20, { w: 300, stage: 'C' }, 120),
    ];
    const a = analyzeRide(staged, [], { ftp: 200 });
    expect(a.npPower).toBe(237);
    expect(a.intervals.map((i) => [i.label, i.npPower])).toEqual([
      ['A', 289],
      ['B', 200],
      ['C', 300],
    ]);
  });

  it('splits a ride without stages or efforts into thirds', () => {
    const labels = analyzeRide(steady(360, { w: 100 }), [], { ftp: 200 }).intervals.map((i) => i.label);
    expect(labels).toEqual(['第 1/3 段', '第 2/3 段', '第 3/3 段']);
  });
});

describe('heart rate, HRV and DFA-α1', () => {
  it('TRIMP is zero at restHr and 0.64·e^1.92/60 per second at maxHr', () => {
    const profile = { maxHr: 190, restHr: 55 };
    expect(analyzeRide(steady(60, { hr: 55 }), [], profile).trimp).toBe(0);
    expect(analyzeRide(steady(60, { hr: 190 }), [], profile).trimp).toBe(
      Math.round(60 * ((0.64 * Math.exp(1.92)) / 60) * 10) / 10,
    );
    expect(analyzeRide(steady(1, { hr: 190 }), [], profile).trimp).toBe(0.1);
  });

  it('119 cleaned intervals give no DFA-α1', () => {
    const a = analyzeRide(steady(100, { hr: 75, w: 150 }), Array(119).fill(800), {});
    expect(a.dfaSeries).toEqual([]);
    expect(a.dfaAvg).toBeNull();
    expect(a.estimatedVt1).toBeNull();
  });

  it('computes DFA-α1 of the reference series', () => {
    const rr = lcgRr(600);
    expect(cleanRr(rr)).toHaveLength(600);
    const a = analyzeRide(steady(480, { w: 150, hr: 130 }), rr, {});
    expect(a.dfaSeries).toHaveLength(25);
    expect(a.dfaAvg).toBe(0.74);
    expect(a.rmssd).not.toBeNull();
    expect(a.sd1).not.toBeNull();
  });

  it('estimates the aerobic threshold from the rows under the windows with α1 in 0.68 … 0.82', () => {
    // Twelve windows fall in the band; each maps to the row at its middle second.
    const rows = Array.from({ length: 480 }, (_, i) => ({ t: i, w: 100 + i, hr: 100 + Math.floor(i / 10) }));
    const a = analyzeRide(rows, lcgRr(600), {});
    expect(a.estimatedVt1).toEqual({ watts: 289, hr: 119 });
    expect(a.summaryNotes).toContain('DFA-α1 估算有氧阈值 289 W / 119 bpm');
  });

  it('drops an artefact that is far from its neighbours', () => {
    expect(cleanRr([800, 800, 800, 1200, 800, 800, 800, 250])).toEqual([800, 800, 800, 800, 800, 800]);
  });

  it('alpha1 of white noise is near one half, of a random walk near 1.5', () => {
    let x = 7;
    const u = () => (x = (x * 16807) % 2147483647) / 2147483647;
    const noise = Array.from({ length: 200 }, () => 800 + 50 * (u() - 0.5));
    let walk = 800;
    const brown = Array.from({ length: 200 }, () => (walk += 10 * (u() - 0.5)));
    expect(alpha1(noise)).toBeGreaterThan(0.3);
    expect(alpha1(noise)).toBeLessThan(0.7);
    expect(alpha1(brown)).toBeGreaterThan(1.2);
  });

  it('computes HRV of a short series', () => {
    const a = analyzeRide([], [800, 810, 790, 800, 820, 800], {});
    expect(a).toMatchObject({ sdnn: 9.4, rmssd: 16.7, sd1: 11.8, sd2: 6.1 });
    expect(a.poincare).toEqual([
      [800, 810],
      [810, 790],
      [790, 800],
      [800, 820],
      [820, 800],
    ]);
  });

  it('computes HRV and DFA-α1 over the beats of a strap that sent them for 24 minutes of an hour', () => {
    const ride = beatRide(3, 3600, 0.05, 1440);
    const a = analyzeRide(ride.rows, ride.rrIntervals, {});
    expect(a.rrData).toBe('beats');
    expect(a.sdnn).toBeGreaterThan(0);
    expect(a.rmssd).toBeGreaterThan(0);
    // One window every 15 s from 120 s to the 1440 s the beats span.
    expect(a.dfaSeries).toHaveLength(89);
  });

  const HRV_KEYS = ['rmssd', 'sdnn', 'sd1', 'sd2', 'poincare', 'dfaSeries', 'dfaAvg', 'estimatedVt1'] as const;
  /** Rows at a steady heart rate, each with its latest RR interval. */
  const rowsWithRr = (count: number, hr: number, rr: number) => steady(count, { w: 150, hr, rr });
  const perRow = (rows: AnalysisRow[]) => rows.map((row) => row.rr as number);

  it.each<[string, AnalysisRow[], number[], RrData]>([
    ['one RR value per row at 100 bpm', rowsWithRr(600, 100, 600), perRow(rowsWithRr(600, 100, 600)), 'perRow'],
    ['one RR value per row at 55 bpm', rowsWithRr(600, 55, 1091), perRow(rowsWithRr(600, 55, 1091)), 'perRow'],
    // A strap that sends only its latest interval: one value a second, not quite the rows' own.
    ['one value a second at 130 bpm', rowsWithRr(600, 130, 462), Array(600).fill(461.5), 'perRow'],
    ['no RR values at all', rowsWithRr(600, 100, 600).map(({ rr: _, ...row }) => row), [], 'none'],
    ['only RR values out of range', steady(600, { hr: 100 }), Array(600).fill(2400), 'none'],
    ['beats at 70 bpm', rowsWithRr(600, 70, 857), Array(700).fill(857), 'beats'],
    ['beats, rows that carry no RR of their own', steady(600, { hr: 75, w: 150 }), Array(600).fill(800), 'beats'],
    // A ride in progress keeps a bounded number of beats, fewer than its rows' heart rate implies.
    ['beats fewer than the rows imply, more than the rows', rowsWithRr(1000, 150, 400), Array(1300).fill(400), 'beats'],
  ])('%s', (_, rows, rr, rrData) => {
    const a = analyzeRide(rows, rr, {});
    expect(a.rrData).toBe(rrData);
    if (rrData === 'beats') {
      // Steady beats have no α1, but HRV and a DFA series of their own.
      for (const key of ['sdnn', 'poincare', 'dfaSeries'] as const) expect(a[key], key).not.toBeNull();
    } else {
      for (const key of HRV_KEYS) expect(a[key], key).toBeNull();
    }
  });
});

describe('decoupling and quadrants', () => {
  it('compares power per heartbeat of the two halves', () => {
    const rows = [...steady(60, { w: 200, hr: 100 }), ...steady(60, { w: 200, hr: 110 }, 60)];
    const a = analyzeRide(rows, [], {});
    expect(a.decouplingPct).toBe(9.1);
    expect(a.summaryNotes[0]).toBe('有氧脱钩 +9.1%（存在心率漂移）');
    expect(analyzeRide(rows.slice(1), [], {}).decouplingPct).toBeNull();
  });

  it('takes each half’s normalised power from the 30 s means within that half', () => {
    // The second half opens with 30 s at 400 W, then 100 W: its 31 means fall from 400 to 100 W,
    // a normalised power of 289 W against 200 W in the first half.
    const rows = [
      ...steady(60, { w: 200, hr: 100 }),
      ...steady(30, { w: 400, hr: 100 }, 60),
      ...steady(30, { w: 100, hr: 100 }, 90),
    ];
    expect(analyzeRide(rows, [], {}).decouplingPct).toBe(-44.5);
  });

  it('sorts points by cadence and torque of FTP at 85 rpm', () => {
    const rows: AnalysisRow[] = [
      { w: 300, cad: 90 },
      { w: 300, cad: 60 },
      { w: 100, cad: 60 },
      { w: 100, cad: 95 },
      { w: 100, cad: 0 },
      { w: 100, cad: 90, tq: 150 },
    ];
    const q = analyzeRide(rows, [], { ftp: 200 }).quadrant;
    expect(q).toMatchObject({ thresholdTorque: 22.5, totalSamples: 4, q1Pct: 25, q2Pct: 25, q3Pct: 25, q4Pct: 25 });
    expect(q.points[0]).toEqual([90, 31.8]);
  });
});

describe('a ride in progress, analysed again as it grows', () => {
  const profile = { ftp: 240, maxHr: 185, restHr: 50 };
  // Each fetch parses new row objects: equal values, never the same objects.
  const fetched = (rows: AnalysisRow[], count: number) => rows.slice(0, count).map((row) => ({ ...row }));

  it.each([1, 2, 3, 4, 5, 6])(
    'gives the figures of a fresh analysis after every growth (ride %i)',
    (seed) => {
      const ride = madeUpRide(seed, 1500);
      const random = seededRandom(seed * 31);
      const analyzer = new RideAnalyzer(profile);
      let rowCount = 0;
      let rrCount = 0;
      for (let step = 0; rowCount < ride.rows.length; step++) {
        // Small steps first, across the thresholds of 6 beats, 10 and 30 power values and 120 clean beats.
        const most = step < 12 ? 12 : 150;
        rowCount = Math.min(ride.rows.length, rowCount + Math.floor(random() * most));
        rrCount = Math.min(ride.rrIntervals.length, rrCount + Math.floor(random() * most * 1.4));
        const rows = fetched(ride.rows, rowCount);
        const rr = ride.rrIntervals.slice(0, rrCount);
        expect(analyzer.analyze(rows, rr)).toEqual(analyzeRide(rows, rr, profile));
      }
      expect(analyzer.analyze(ride.rows, ride.rrIntervals).dfaSeries?.length).toBeGreaterThan(20);
    },
    60_000,
  );

  it('judges the last two beats again once the beats after them have come', () => {
    // Two long beats look like a slower rhythm until the beats after them show them as artefacts.
    const beats = lcgRr(600);
    let clock = 0;
    const ends = beats.map((v) => (clock += v / 1000));
    // After a beat ending 1 to 1.4 s before a DFA window's end, the first long beat closes that window.
    const toWindowEnd = (e: number) => 120 + 15 * Math.ceil((e - 120) / 15) - e;
    const before = ends.findIndex((e) => e > 240 && toWindowEnd(e) >= 1 && toWindowEnd(e) < 1.4);
    const early = [...beats.slice(0, before + 1), 1000, 1000];
    const later = [...early, ...beats.slice(before + 1, before + 11)];
    const analyzer = new RideAnalyzer(profile);
    analyzer.analyze([], early);
    expect(analyzer.analyze([], later)).toEqual(analyzeRide([], later, profile));
  });

  it('keeps every DFA point and the threshold estimate of a fresh analysis as beats come one by one and in uneven chunks', () => {
    // A jittery strap: the last two beats of many refreshes are judged otherwise once the next ones come.
    const ride = beatRide(5, 480, 0.3);
    const random = seededRandom(17);
    const dfaOf = (a: RideAnalysis) => ({ series: a.dfaSeries, avg: a.dfaAvg, vt1: a.estimatedVt1 });
    const analyzer = new RideAnalyzer(profile);
    let clockMs = 0;
    for (let beats = 0; beats < ride.rrIntervals.length;) {
      const step = beats < 500 ? 1 : 1 + Math.floor(random() * 25);
      for (const end = Math.min(ride.rrIntervals.length, beats + step); beats < end; beats++)
        clockMs += ride.rrIntervals[beats];
      // The rows recorded by the time the last of those beats came.
      const rows = fetched(ride.rows, Math.min(ride.rows.length, Math.ceil(clockMs / 1000)));
      const rr = ride.rrIntervals.slice(0, beats);
      expect(dfaOf(analyzer.analyze(rows, rr)), `${beats} beats`).toEqual(dfaOf(analyzeRide(rows, rr, profile)));
    }
    const whole = analyzeRide(ride.rows, ride.rrIntervals, profile);
    expect(whole.dfaSeries?.length).toBeGreaterThan(20);
    expect(whole.estimatedVt1).not.toBeNull();
  }, 60_000);

  it('tells beats from one RR value per row at every refresh', () => {
    const ride = beatRide(9, 400, 0.05);
    const rowRr = (rows: AnalysisRow[]) => rows.flatMap((row) => (row.rr ? [row.rr] : []));
    // The beats of a ride in progress: those that ended by its last row.
    let clockMs = 0;
    const ends = ride.rrIntervals.map((rr) => (clockMs += rr));
    const beatsOf = (rows: AnalysisRow[]) => ride.rrIntervals.filter((_, k) => ends[k] <= rows.length * 1000);
    for (const [listOf, expected] of [
      [beatsOf, 'beats'],
      [rowRr, 'perRow'],
    ] as const) {
      const random = seededRandom(23);
      const analyzer = new RideAnalyzer(profile);
      for (let rowCount = 0; rowCount < ride.rows.length;) {
        rowCount = Math.min(ride.rows.length, rowCount + 1 + Math.floor(random() * 40));
        const rows = fetched(ride.rows, rowCount);
        const rr = listOf(rows);
        const grown = analyzer.analyze(rows, rr);
        const fresh = analyzeRide(rows, rr, profile);
        expect([grown.rrData, grown.sdnn], `${rowCount} rows`).toEqual([fresh.rrData, fresh.sdnn]);
      }
      expect(analyzer.analyze(ride.rows, listOf(ride.rows)).rrData).toBe(expected);
    }
  });

  it('starts again for a ride that shrank, was edited or is another ride', () => {
    const ride = madeUpRide(7, 1200);
    const other = madeUpRide(8, 1300);
    const edited = fetched(ride.rows, 1200);
    edited[500] = { ...edited[500], w: (edited[500].w ?? 0) + 40 };
    const editedRr = [...ride.rrIntervals];
    editedRr[300] += 25;
    const changes: [string, AnalysisRow[], number[]][] = [
      ['shorter', fetched(ride.rows, 1100), ride.rrIntervals.slice(0, 1500)],
      ['an edited row', edited, ride.rrIntervals],
      ['an edited beat', fetched(ride.rows, 1200), editedRr],
      ['another ride', other.rows, other.rrIntervals],
    ];
    for (const [what, rows, rr] of changes) {
      const analyzer = new RideAnalyzer(profile);
      analyzer.analyze(fetched(ride.rows, 1200), ride.rrIntervals);
      expect(analyzer.analyze(rows, rr), what).toEqual(analyzeRide(rows, rr, profile));
    }
  });
});
