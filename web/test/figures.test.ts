import { describe, expect, it } from 'vitest';
import type { LiveReadings, RideSummary, SlotState } from '../src/api/types';
import {
  balance,
  cadenceBand,
  heartBand,
  heartPercent,
  linkDownWords,
  powerBand,
  shownPower,
  torqueNm,
  wattsPerKg,
  workoutStateLabel,
} from '../src/cockpit/figures';

const readings = (over: Partial<LiveReadings> = {}): LiveReadings => ({
  power: 250,
  power3s: 240,
  powerFresh: true,
  heartRate: 150,
  heartFresh: true,
  cadence: 90,
  balanceLeft: 49.6,
  heartBattery: null,
  powerBattery: null,
  cadenceBattery: null,
  ...over,
});

describe('power band', () => {
  // With FTP 200 the bounds are 110, 150, 180, 210, 240 and 300 W; a bound
  // itself already belongs to the next band.
  it.each([
    [0, 'Z1'],
    [109.9, 'Z1'],
    [110, 'Z2'],
    [149, 'Z2'],
    [150, 'Z3'],
    [180, 'Z4'],
    [210, 'Z5'],
    [240, 'Z6'],
    [299, 'Z6'],
    [300, 'Z7'],
    [1500, 'Z7'],
  ])('%d W at FTP 200 is %s', (watts, zone) => {
    expect(powerBand(watts, 200)?.zone).toBe(zone);
  });

  it('reads an FTP below 60 W as 60 W', () => {
    expect(powerBand(33, 40)).toEqual({ zone: 'Z2', label: '耐力' });
    expect(powerBand(32, 40)?.zone).toBe('Z1');
  });

  it('has no band without power', () => {
    expect(powerBand(null, 200)).toBeNull();
  });
});

describe('heart-rate band and percent', () => {
  it.each([
    [113, 'Z1'],
    [114, 'Z2'],
    [133, 'Z3'],
    [152, 'Z4'],
    [171, 'Z5'],
    [200, 'Z5'],
  ])('%d bpm at max 190 is %s', (bpm, zone) => {
    expect(heartBand(bpm, 190)?.zone).toBe(zone);
  });

  it('reads a max heart rate below 130 as 130', () => {
    expect(heartBand(78, 100)?.zone).toBe('Z2'); // 78 / 130 = 0.6
    expect(heartPercent(65, 100)).toBe(50);
  });

  it('rounds the percent of max', () => {
    expect(heartPercent(150, 190)).toBe(79);
    expect(heartPercent(null, 190)).toBeNull();
  });
});

describe('cadence band', () => {
  it.each([
    [64, 'C1'],
    [65, 'C2'],
    [79, 'C2'],
    [80, 'C3'],
    [95, 'C4'],
    [105, 'C5'],
  ])('%d rpm is %s', (rpm, zone) => {
    expect(cadenceBand(rpm)?.zone).toBe(zone);
  });

  it('has no band while the cranks stand still', () => {
    expect(cadenceBand(0)).toBeNull();
    expect(cadenceBand(null)).toBeNull();
  });
});

describe('shown power and W/kg', () => {
  it('takes the 3 s mean or the instant value as chosen', () => {
    expect(shownPower(readings(), 'avg3')).toBe(240);
    expect(shownPower(readings(), 'instant')).toBe(250);
    expect(shownPower(null, 'avg3')).toBeNull();
  });

  it('gives W/kg to two decimals', () => {
    expect(wattsPerKg(240, 70)).toBe('3.43');
    expect(wattsPerKg(null, 70)).toBeNull();
  });
});

describe('torque', () => {
  it('divides power by the crank angular speed', () => {
    expect(torqueNm(readings({ power: 250, cadence: 90 }))).toBeCloseTo(26.526, 3);
  });

  it('is absent while the power is stale or the cranks stand still', () => {
    expect(torqueNm(readings({ powerFresh: false }))).toBeNull();
    expect(torqueNm(readings({ cadence: 0 }))).toBeNull();
  });
});

describe('balance', () => {
  const summary = { avgBalanceLeft: 51.4 } as RideSummary;

  it('rounds the live left share', () => {
    expect(balance(readings(), summary)).toEqual({ left: 50, right: 50 });
  });

  it("falls back to the ride's mean while no power comes", () => {
    expect(balance(readings({ powerFresh: false, balanceLeft: null }), summary)).toEqual({ left: 51, right: 49 });
  });

  it('keeps no stale mean while power is fresh without a balance', () => {
    expect(balance(readings({ balanceLeft: null }), summary)).toBeNull();
  });
});

describe('workout state label', () => {
  it('names each state of the snapshot', () => {
    const label = (state: string) =>
      workoutStateLabel({ state, detail: '准备就绪 · 连接骑行台后可开始' } as Parameters<typeof workoutStateLabel>[0]);
    expect(label('release-unconfirmed')).toBe('退出未确认 · 请重试');
    expect(label('pedaling')).toBe('等待踩踏自动开始');
    expect(label('idle')).toBe('等待连接骑行台');
  });

  it('tells an arming held back until the disk has taken the trainer safety marker', () => {
    const arming = { state: 'arming', busy: true, detail: '正在向骑行台下发起始阻力' } as const;
    const label = (waitReason?: 'hold-marker') =>
      workoutStateLabel({ ...arming, waitReason } as Parameters<typeof workoutStateLabel>[0]);
    expect(label('hold-marker')).toBe('正在等待磁盘写入骑行台安全标记');
    expect(label()).toBe('正在设定起始功率');
  });
});

describe('a sensor whose link is down', () => {
  it.each<[SlotState | null, string | null]>([
    ['searching', '心率带重连中'],
    ['connecting', '心率带连接中'],
    ['failed', '心率带连接失败'],
    ['ready', null],
    ['idle', null],
    [null, null],
  ])('%s', (state, words) => {
    expect(linkDownWords('心率带', state)).toBe(words);
  });
});
