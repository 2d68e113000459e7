import { describe, expect, it } from 'vitest';
import type { PowerCurvePoint, PowerModel } from '../src/api/types';
import { KEYS, loadAnalyticsPowerOnly } from '../src/state/storage';
import {
  dateSeconds,
  durationText,
  durationTick,
  hasPowerBests,
  modelPower,
  pmcColumns,
  powerCurveColumns,
  signedPct,
} from '../src/trends/trends';

const model: PowerModel = {
  cp: 250,
  wPrime: 19877,
  eFtp: 250,
  pMax: 900,
  map5m: 317,
  vo2max: 55.9,
  compoundScore5m: 1436,
};

function point(seconds: number, watts: number | null, recent: number | null = null): PowerCurvePoint {
  const best = (w: number | null) =>
    w === null ? null : { watts: w, wkg: w / 70, date: '2026-12-01', routeName: '戒台寺' };
  return { seconds, label: durationTick(seconds), bestAll: best(watts), best90d: best(recent), best42d: null };
}

describe('load chart', () => {
  it('places each day at local noon, one day apart across a clock change', () => {
    const march = ['2026-03-28', '2026-03-29', '2026-03-30'].map(dateSeconds);
    expect(new Date(march[0] * 1000).getHours()).toBe(12);
    expect(new Date(march[2] * 1000).getDate()).toBe(30);
    expect(Math.round((march[2] - march[0]) / 86400)).toBe(2);
  });

  it('gives one column per value in series order, rest days without a bar', () => {
    const [time, ctl, atl, tsb, tss] = pmcColumns([
      { date: '2026-12-11', ctl: 0, atl: 0, tsb: 0, rampRate: 0, localTss: 0, stravaTss: 0, totalTss: 0 },
      { date: '2026-12-12', ctl: 2.4, atl: 14.3, tsb: 0, rampRate: 2.4, localTss: 100, stravaTss: 0, totalTss: 100 },
    ]);
    expect(time[1] - time[0]).toBe(86400);
    expect([ctl[1], atl[1], tsb[1], tss[1]]).toEqual([2.4, 14.3, 0, 100]);
    expect(tss[0]).toBeNull();
  });
});

describe('power-duration curve', () => {
  it('draws the model as CP + W′/t from two minutes on, and only with both values', () => {
    const curve = [point(60, 400), point(120, 380), point(300, 317, 300), point(1200, 267)];
    const [seconds, all, recent, , fitted] = powerCurveColumns(curve, model);
    expect(seconds).toEqual([60, 120, 300, 1200]);
    expect(all).toEqual([400, 380, 317, 267]);
    expect(recent).toEqual([null, null, 300, null]);
    expect(fitted[0]).toBeNull();
    expect(fitted[1]).toBeCloseTo(250 + 19877 / 120);
    expect(fitted[2]).toBeCloseTo(316.26, 2);
    expect(modelPower({ ...model, wPrime: null }, 300)).toBeNull();
    expect(powerCurveColumns(curve, { ...model, cp: null })[4].every((v) => v === null)).toBe(true);
  });

  it('knows when there is no best at all', () => {
    expect(hasPowerBests([point(1, null), point(5, null)])).toBe(false);
    expect(hasPowerBests([point(1, null), point(5, 800)])).toBe(true);
  });
});

describe('texts', () => {
  it.each([
    [0, '0:00'],
    [59.6, '1:00'],
    [2710, '45:10'],
    [3600, '1:00:00'],
    [3909, '1:05:09'],
  ])('duration %s s reads %s', (seconds, text) => expect(durationText(seconds)).toBe(text));

  it.each([
    [3.24, '+3.2%'],
    [-1.5, '−1.5%'],
    [0, '0.0%'],
    [null, '—'],
  ])('change %s reads %s', (value, text) => expect(signedPct(value)).toBe(text));

  it.each([
    [1, '1s'],
    [300, '5m'],
    [3600, '1h'],
  ])('tick %s reads %s', (seconds, text) => expect(durationTick(seconds)).toBe(text));
});

describe('power-only setting', () => {
  it.each([
    ['1', true],
    ['0', false],
    ['true', false],
    [null, false],
  ])('stored %s reads %s', (stored, on) => {
    const store = { getItem: (k: string) => (k === KEYS.analyticsPowerOnly ? stored : null), setItem: () => {} };
    expect(loadAnalyticsPowerOnly(store)).toBe(on);
  });
});
