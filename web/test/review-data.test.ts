import { describe, expect, it } from 'vitest';
import type { InterruptedRide, RecordingEntry, RideRow } from '../src/api/types';
import {
  endedLiveRide,
  envelope,
  exportLinks,
  mmpColumns,
  rideTitle,
  rideTrace,
  sameColumns,
  sameRide,
  savedRides,
  SeriesColumns,
  TraceColumns,
  type ChartColumns,
} from '../src/analysis/review-data';
import { RideAnalyzer, type AnalysisRow } from '../src/analysis/ride-analysis';
import { madeUpRide, seededRandom } from './ride-fixtures';

const entry = (name: string, mtimeMs: number): RecordingEntry => ({
  name,
  ext: name.slice(name.lastIndexOf('.') + 1),
  size: 1,
  mtimeMs,
});

const row = (ts: number | null, w: number | null, t: number | null = null): RideRow => ({
  t,
  ts,
  w,
  hr: 140,
  cad: 90,
  tq: null,
  bl: null,
  targetW: null,
  stage: null,
});

describe('what became of the ride in progress the review showed', () => {
  const killed = 'session-2026-05-04_07-30-00.csv';
  const list = [
    entry('session-2026-05-03_18-00-00.csv', 1),
    entry(killed, 2),
    entry(killed.replace('csv', 'jsonl'), 2),
  ];
  const note = (extra: Partial<InterruptedRide>): InterruptedRide => ({
    sessionId: killed.replace('.csv', ''),
    csvFile: killed,
    parked: false,
    waiting: false,
    startedAt: null,
    activeSeconds: 60,
    unreadableFile: null,
    unreadableFileMtimeMs: null,
    unreadableFileSize: null,
    ...extra,
  });
  const other = note({ sessionId: null, csvFile: null, unreadableFile: '/data/pending-ride.1.json' });
  it.each<[string, RecordingEntry[], InterruptedRide[], { ride: string } | RegExp]>([
    ['saved, it is shown from the list', list, [], { ride: killed }],
    ['kept by a restart, it is shown from the list', list, [note({})], { ride: killed }],
    [
      'left unreadable by a restart, its file is named',
      list.slice(0, 1),
      [other, note({ unreadableFile: killed })],
      new RegExp(`无法读取：文件 ${killed} 仍保留在本机`),
    ],
    ['discarded, the review says it was not saved', list.slice(0, 1), [], /已结束，没有保存/],
    [
      'another ride’s note says nothing about it',
      list.slice(0, 1),
      [note({ csvFile: 'other.csv', unreadableFile: 'other.csv' }), other],
      /已结束，没有保存/,
    ],
  ])('%s', (_name, files, interrupted, outcome) => {
    const ended = endedLiveRide(killed, files, interrupted);
    if (outcome instanceof RegExp) expect('told' in ended && ended.told).toMatch(outcome);
    else expect(ended).toEqual(outcome);
  });
});

describe('the rides on offer', () => {
  it('are the CSV recordings, newest first, the larger name first at equal times', () => {
    const files = [
      entry('session-2026-01-01_08-00-00.csv', 100),
      entry('session-2026-01-02_08-00-00.jsonl', 300),
      entry('session-2026-01-02_08-00-00.csv', 200),
      entry('session-2026-01-02_08-00-00.gpx', 200),
      entry('session-2026-01-03_08-00-00.csv', 100),
    ];
    expect(savedRides(files).map((f) => f.name)).toEqual([
      'session-2026-01-02_08-00-00.csv',
      'session-2026-01-03_08-00-00.csv',
      'session-2026-01-01_08-00-00.csv',
    ]);
  });

  it('are titled by the session start, anything else by its name', () => {
    expect(rideTitle('session-2026-05-04_07-30-15.csv')).toBe('2026-05-04 07:30');
    expect(rideTitle('ride.csv')).toBe('ride.csv');
    // Riding began long after the session was made: the first row names the ride.
    const firstRow = new Date(2026, 4, 4, 9, 5, 40).getTime();
    expect(rideTitle('session-2026-05-04_07-30-15.csv', firstRow)).toBe('2026-05-04 09:05');
    expect(rideTitle('session-2026-05-04_07-30-15.csv', undefined)).toBe('2026-05-04 07:30');
  });
});

describe('the downloads of a ride', () => {
  it('name the ride in progress as live for GPX and FIT and by its files for CSV and JSONL', () => {
    expect(exportLinks('live', 'session-2026-05-04_07-30-15.csv', true)).toEqual([
      { label: 'GPX', href: '/api/recordings/gpx?file=live' },
      { label: 'FIT', href: '/api/recordings/fit?file=live' },
      { label: 'CSV', href: '/api/recordings/download?file=session-2026-05-04_07-30-15.csv' },
      { label: 'JSONL', href: '/api/recordings/download?file=session-2026-05-04_07-30-15.jsonl' },
    ]);
  });

  it('of a saved ride without its raw log leave JSONL out', () => {
    const links = exportLinks('session-2026-05-04_07-30-15.csv', 'session-2026-05-04_07-30-15.csv', false);
    expect(links.map((l) => l.href)).toEqual([
      '/api/recordings/gpx?file=session-2026-05-04_07-30-15.csv',
      '/api/recordings/fit?file=session-2026-05-04_07-30-15.csv',
      '/api/recordings/download?file=session-2026-05-04_07-30-15.csv',
    ]);
  });
});

describe('the ride trace', () => {
  it('follows the timestamps and breaks the curves where the recording paused', () => {
    const t0 = 1_700_000_000_000;
    const rows = [row(t0, 100), row(t0 + 1000, 110), row(t0 + 30_000, 120), row(t0 + 31_000, null)];
    const trace = rideTrace(rows);
    expect(trace.time).toEqual([0, 1, 2, 30, 31]);
    expect(trace.power).toEqual([100, 110, null, 120, null]);
    expect(trace.heart).toEqual([140, 140, null, 140, 140]);
  });

  it('keeps time ascending for the chart when a clock steps back', () => {
    const rows = [row(null, 1, 0), row(null, 2, 1), row(null, 3, 1), row(null, 4, 0), row(null, 5, 2)];
    expect(rideTrace(rows).time).toEqual([0, 1, 2]);
    expect(rideTrace(rows).power).toEqual([1, 2, 5]);
  });
});

describe('long curves for a chart', () => {
  const x = Array.from({ length: 40 }, (_, i) => i);

  it('are left as they are up to the limit', () => {
    const data: ChartColumns = [x, x.map((i) => i * 2)];
    expect(envelope(data, 40)).toBe(data);
  });

  it('keep the lowest and highest value of each group in their order, and every break', () => {
    // Groups of ten seconds: a falling one, one with a spike, one cut by a break, one where the second curve is missing.
    const power = [...x.slice(0, 10).map((i) => 300 - i), 200, 200, 900, ...Array(7).fill(200), ...Array(20).fill(150)];
    const heart: (number | null)[] = [...Array(30).fill(120), ...Array(10).fill(null)];
    power[25] = null;
    heart[25] = null;
    const [times, watts, hr] = envelope([x, power, heart], 8);
    expect(times).toEqual([0, 9, 10, 19, 20, 24, 25, 26, 35, 36, 39]);
    expect(watts).toEqual([300, 291, 200, 900, 150, 150, null, 150, 150, 150, 150]);
    expect(hr).toEqual([120, 120, 120, 120, 120, 120, null, 120, 120, null, null]);
  });
});

describe('the curves of a ride in progress', () => {
  // A small limit, so that the growing rides cross it and change their group size many times.
  const LIMIT = 120;
  const freshTrace = (rows: AnalysisRow[]) => {
    const t = rideTrace(rows);
    return envelope([t.time, t.target, t.power, t.heart, t.cadence], LIMIT);
  };

  /** Row counts growing by small steps first, then larger ones, up to `total`. */
  function* growth(seed: number, total: number) {
    const random = seededRandom(seed);
    for (let count = 0, step = 0; count < total; step++) {
      count = Math.min(total, count + 1 + Math.floor(random() * (step < 20 ? 4 : 40)));
      yield count;
    }
  }

  it.each([1, 2, 3])(
    'equal the curves drawn afresh after every growth, and earlier answers stay as they were (ride %i)',
    (seed) => {
      // Pauses make breaks, which end groups early; the rows reader keeps the earlier rows' objects.
      const ride = madeUpRide(seed, 900);
      const trace = new TraceColumns();
      let previous: { columns: ChartColumns; copy: string } | null = null;
      for (const count of growth(seed, ride.rows.length)) {
        const rows = ride.rows.slice(0, count);
        const columns = trace.columns(rows, LIMIT);
        expect(columns).toEqual(freshTrace(rows));
        if (previous) expect(JSON.stringify(previous.columns)).toBe(previous.copy);
        previous = { columns, copy: JSON.stringify(columns) };
      }
    },
  );

  it('are drawn afresh for rows that are not the same objects: another ride, or a fetch parsed whole', () => {
    const first = madeUpRide(4, 600).rows;
    const other = madeUpRide(5, 700).rows;
    const trace = new TraceColumns();
    trace.columns(first, LIMIT);
    for (const rows of [other, other.slice(0, 650), other.map((row) => ({ ...row, w: 500 })), first.slice(0, 10)]) {
      expect(trace.columns(rows, LIMIT)).toEqual(freshTrace(rows));
    }
  });

  it('follow the W′ series of an analysis that grows with the ride', () => {
    const ride = madeUpRide(6, 900);
    const analyzer = new RideAnalyzer({ ftp: 240, maxHr: 185, restHr: 50 });
    const wBal = new SeriesColumns();
    for (const count of growth(6, ride.rows.length)) {
      const series = analyzer.analyze(ride.rows.slice(0, count), []).wBalSeries;
      expect(wBal.columns(series, LIMIT)).toEqual(envelope([series.map((p) => p[0]), series.map((p) => p[1])], LIMIT));
    }
    // Another profile analyses from the start: new points, drawn afresh.
    const series = new RideAnalyzer({ ftp: 180 }).analyze(ride.rows, []).wBalSeries;
    expect(wBal.columns(series, LIMIT)).toEqual(envelope([series.map((p) => p[0]), series.map((p) => p[1])], LIMIT));
  });
});

it('finds chart columns the same only when every value is', () => {
  const base = [
    [1, 2, 3],
    [10, null, 30],
  ];
  expect(
    sameColumns(base, [
      [1, 2, 3],
      [10, null, 30],
    ]),
  ).toBe(true);
  expect(sameColumns([[0, NaN]], [[0, NaN]])).toBe(true);
  const others = [
    [[1, 2, 3]],
    [
      [1, 2, 3, 4],
      [10, null, 30, 40],
    ],
    [
      [1, 2, 3],
      [10, 0, 30],
    ],
    [
      [1, 2, 3],
      [10, undefined, 30],
    ],
  ];
  for (const other of others) expect(sameColumns(base, other)).toBe(false);
});

it('gives the best-power curve only for the durations that have a value', () => {
  expect(mmpColumns({ '1s': 500, '5s': 450, '15s': null, '30s': null })).toEqual([
    [1, 5],
    [500, 450],
  ]);
});

it('sees a refreshed ride in progress as new once a row or a heartbeat was added', () => {
  const doc = (rows: RideRow[], rr: number[], file = 'session-2026-05-04_07-30-15.csv') => ({
    file,
    routeId: 'r',
    routeName: 'R',
    rows,
    rrIntervals: rr,
  });
  const rows = [row(1000, 100), row(2000, 110)];
  const shown = doc(rows, [800]);
  expect(sameRide(shown, doc([...rows], [800]))).toBe(true);
  expect(sameRide(null, shown)).toBe(false);
  expect(sameRide(shown, doc([...rows, row(3000, 120)], [800]))).toBe(false);
  expect(sameRide(shown, doc(rows, [800, 810]))).toBe(false);
  // A new session of the same length is another ride.
  expect(sameRide(shown, doc(rows, [800], 'session-2026-05-04_09-00-00.csv'))).toBe(false);
});
