// Rides made up from a seed, varied enough to reach every figure of the ride
// analysis: efforts, pauses, sensor dropouts, stages, coasting and RR artefacts.
import type { AnalysisRow } from '../src/analysis/ride-analysis';

/** Uniform numbers in [0, 1) from a seed, the same series every run. */
export function seededRandom(seed: number): () => number {
  let x = seed >>> 0;
  return () => {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    return x / 2 ** 32;
  };
}

export interface MadeRide {
  rows: AnalysisRow[];
  rrIntervals: number[];
}

export function madeUpRide(seed: number, rowCount: number): MadeRide {
  const random = seededRandom(seed);
  const withTimestamps = random() < 0.8;
  const withStages = random() < 0.3;
  const withTorque = random() < 0.5;
  const rows: AnalysisRow[] = [];
  let second = 0;
  let effortLeft = 0;
  let stage = 0;
  for (let i = 0; i < rowCount; i++) {
    if (random() < 0.004) second += 16 + Math.floor(random() * 60); // a pause
    if (effortLeft === 0 && random() < 0.02) effortLeft = 20 + Math.floor(random() * 150);
    const hard = effortLeft > 0;
    if (hard) effortLeft--;
    if (withStages && i % 400 === 0) stage++;
    const w = random() < 0.03 ? null : Math.round((hard ? 320 : 150) + 80 * (random() - 0.5));
    const cad = random() < 0.03 ? null : random() < 0.05 ? 0 : Math.round(75 + 30 * random());
    rows.push({
      t: second,
      ts: withTimestamps ? 1_750_000_000_000 + second * 1000 + Math.floor(random() * 300) : null,
      w,
      hr: random() < 0.04 ? null : Math.round(110 + 50 * random() + (hard ? 15 : 0)),
      cad,
      tq: withTorque && w !== null && cad ? Math.round(100 * random() * 60) / 100 : null,
      bl: random() < 0.5 ? 45 + Math.floor(random() * 10) : null,
      targetW: hard ? 320 : random() < 0.5 ? 150 : null,
      stage: withStages ? `第 ${stage} 组` : null,
    });
    second++;
  }
  const rrIntervals: number[] = [];
  for (let k = 0; k < rowCount * 1.4; k++) {
    const roll = random();
    if (roll < 0.01) rrIntervals.push(roll < 0.005 ? 250 : 2400);
    else if (roll < 0.02) rrIntervals.push(1300);
    else rrIntervals.push(Math.round((720 + 60 * Math.sin(k / 9) + 50 * (random() - 0.5)) * 10) / 10);
  }
  return { rows, rrIntervals };
}

/**
 * A ride whose strap sends every beat for its first `strapSeconds` (all of it
 * by default): heart rate and power each second, the beats at that heart rate
 * with a slow drift and `jitter` (a share of the beat) of noise, and on each
 * row its latest beat, as the recorder writes it.
 */
export function beatRide(seed: number, seconds: number, jitter: number, strapSeconds = seconds): MadeRide {
  const random = seededRandom(seed);
  const rows: AnalysisRow[] = [];
  const rrIntervals: number[] = [];
  let clock = 0;
  let drift = 0;
  for (let s = 0; s < seconds; s++) {
    const hr = Math.round(130 + 25 * Math.sin(s / 200));
    const row: AnalysisRow = { t: s, ts: 1_750_000_000_000 + s * 1000, w: 120 + hr, hr };
    while (s < strapSeconds && clock < (s + 1) * 1000) {
      drift = 0.9 * drift + 0.1 * (random() - 0.5);
      const rr = Math.round((60000 / hr) * (1 + 0.4 * drift + jitter * (random() - 0.5)) * 10) / 10;
      rrIntervals.push(rr);
      clock += rr;
      row.rr = rr;
    }
    rows.push(row);
  }
  return { rows, rrIntervals };
}
