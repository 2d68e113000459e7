import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  RETRY_CEILING_MS,
  RETRY_FIRST_MS,
  RetryRun,
  isFinalFailure,
  retryDelayMs,
  retryTimeoutMs,
} from '../src/api/retry';
import { api, readUntilOk, type ApiResult, type RetryHooks } from '../src/api/client';

describe('the wait before a retry', () => {
  it.each([
    [1, RETRY_FIRST_MS],
    [2, 2 * RETRY_FIRST_MS],
    [3, 4 * RETRY_FIRST_MS],
    [5, RETRY_CEILING_MS],
    [6, RETRY_CEILING_MS],
    [10_000, RETRY_CEILING_MS],
  ])('after %i failures waits %i ms', (failures, wait) => {
    expect(retryDelayMs(failures)).toBe(wait);
  });

  it('gives a read that came too late longer each time, up to eight times its time-out', () => {
    expect([0, 1, 2, 3, 4, 50].map((failures) => retryTimeoutMs(3500, failures))).toEqual([
      3500, 7000, 14_000, 28_000, 28_000, 28_000,
    ]);
  });
});

describe('which failures end a read', () => {
  it.each([
    // No answer, the program away, its own faults and Strava's may pass later.
    [null, false],
    [500, false],
    [502, false],
    [503, false],
    // A refusal only repeats: authorization gone, access refused, too many requests, missing, conflict.
    [400, true],
    [401, true],
    [403, true],
    [404, true],
    [409, true],
    [422, true],
    [429, true],
    [499, true],
  ])('a read passed on to an outside service stops at status %s: %s', (status, final) => {
    expect(isFinalFailure(status, 'refusals')).toBe(final);
  });

  it.each([null, 401, 403, 404, 429, 502])('a read of the program’s own state never stops at status %s', (status) => {
    expect(isFinalFailure(status, 'none')).toBe(false);
  });
});

describe('a run of failures', () => {
  it('tells a failure while it may, again only when its words change, and takes it back on success', () => {
    const run = new RetryRun();
    expect(run.failed(true, '课表加载失败').tell).toBe(true);
    expect(run.failed(true, '课表加载失败').tell).toBe(false);
    expect(run.failed(true, '服务暂时不可用').tell).toBe(true);
    expect(run.ended()).toBe(true);
    // A new run starts afresh.
    expect(run.failed(true, '服务暂时不可用')).toEqual({ delayMs: RETRY_FIRST_MS, tell: true });
  });

  it('keeps quiet while it may not, and tells once it may', () => {
    const run = new RetryRun();
    expect(run.failed(false, '课表加载失败').tell).toBe(false);
    expect(run.failed(false, '课表加载失败').tell).toBe(false);
    expect(run.failed(true, '课表加载失败')).toEqual({ delayMs: retryDelayMs(3), tell: true });
  });

  it('has nothing to take back when no failure was told', () => {
    const run = new RetryRun();
    run.failed(false, '课表加载失败');
    expect(run.ended()).toBe(false);
  });
});

describe('reading until it succeeds', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const failure: ApiResult<string> = { ok: false, status: null, message: '路线列表加载失败', aborted: false };

  function hooks(overrides: Partial<RetryHooks> = {}) {
    const said: string[] = [];
    const wakers = new Set<() => void>();
    const base: RetryHooks = {
      mayTell: () => true,
      tell: (message, final) => said.push(final ? `${message} (final)` : message),
      untell: () => said.push('(taken back)'),
      onWake: (wake) => {
        wakers.add(wake);
        return () => wakers.delete(wake);
      },
    };
    return { hooks: { ...base, ...overrides }, said, wakers };
  }

  it('tries again after each failure, longer each time, tells once and takes it back', async () => {
    const replies = [failure, failure, { ok: true, value: 'list', carriedOut: [] } as const];
    const tries: { at: number; failures: number }[] = [];
    const { hooks: h, said } = hooks();
    const result = readUntilOk((failures) => {
      tries.push({ at: Date.now(), failures });
      return Promise.resolve(replies.shift()!);
    }, h);
    await vi.runAllTimersAsync();
    expect(await result).toBe('list');
    const start = tries[0].at;
    expect(tries.map((t) => ({ after: t.at - start, failures: t.failures }))).toEqual([
      { after: 0, failures: 0 },
      { after: RETRY_FIRST_MS, failures: 1 },
      { after: 3 * RETRY_FIRST_MS, failures: 2 },
    ]);
    expect(said).toEqual(['路线列表加载失败', '(taken back)']);
  });

  it('tries at once when the program comes back, without waiting out the back-off', async () => {
    let back = false;
    const { hooks: h, wakers } = hooks({ mayTell: () => false });
    const result = readUntilOk(
      () => Promise.resolve(back ? ({ ok: true, value: 'back', carriedOut: [] } as const) : failure),
      h,
    );
    // Long enough for the back-off to reach its ceiling.
    await vi.advanceTimersByTimeAsync(60_000);
    const before = Date.now();
    back = true;
    for (const wake of [...wakers]) wake();
    expect(await result).toBe('back');
    expect(Date.now()).toBe(before);
    expect(wakers.size).toBe(0);
  });

  it('stops at a refusal it was told is final, after trying again what may pass', async () => {
    const replies: ApiResult<string>[] = [
      { ok: false, status: 502, message: 'Strava 暂时无法完成请求，请稍后重试。', aborted: false },
      failure,
      { ok: false, status: 403, message: 'Strava 拒绝访问，请检查权限。', aborted: false },
    ];
    let tries = 0;
    const { hooks: h, said } = hooks({ final: 'refusals' });
    const result = readUntilOk(() => {
      tries += 1;
      return Promise.resolve(replies.shift() ?? { ok: true, value: 'never', carriedOut: [] });
    }, h);
    await vi.advanceTimersByTimeAsync(10 * RETRY_CEILING_MS);
    expect(await result).toBeNull();
    expect(tries).toBe(3);
    // Each new word is told; the refusal stays told: nothing takes it back.
    expect(said).toEqual([
      'Strava 暂时无法完成请求，请稍后重试。',
      '路线列表加载失败',
      'Strava 拒绝访问，请检查权限。 (final)',
    ]);
  });

  it('lets go of the view’s signal after each try, however long the read fails', async () => {
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Failed to fetch')));
    const view = new AbortController();
    const listening = new Set<unknown>();
    const { signal } = view;
    const add = signal.addEventListener.bind(signal);
    const remove = signal.removeEventListener.bind(signal);
    signal.addEventListener = (type: string, listener: EventListenerOrEventListenerObject, options?: unknown) => {
      listening.add(listener);
      add(type, listener, options as AddEventListenerOptions);
    };
    signal.removeEventListener = (type: string, listener: EventListenerOrEventListenerObject) => {
      listening.delete(listener);
      remove(type, listener);
    };
    let tries = 0;
    const { hooks: h } = hooks({ signal });
    const result = readUntilOk((failures) => {
      tries += 1;
      return api.analyticsSummary(90, false, signal, failures);
    }, h);
    await vi.advanceTimersByTimeAsync(100 * RETRY_CEILING_MS);
    expect(tries).toBeGreaterThan(90);
    // Only the wait for the next try listens now.
    expect(listening.size).toBe(1);
    view.abort();
    expect(await result).toBeNull();
    expect(listening.size).toBe(0);
  });

  it('stops, and takes back what it told, once the read is no longer wanted', async () => {
    const ended = new AbortController();
    let tries = 0;
    const { hooks: h, said } = hooks({ signal: ended.signal });
    const result = readUntilOk(() => {
      tries += 1;
      return Promise.resolve(failure);
    }, h);
    await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS);
    ended.abort();
    expect(await result).toBeNull();
    await vi.advanceTimersByTimeAsync(10 * RETRY_CEILING_MS);
    expect(tries).toBe(2);
    expect(said).toEqual(['路线列表加载失败', '(taken back)']);
  });
});
