import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ApiResult } from '../src/api/client';
import { RETRY_CEILING_MS } from '../src/api/retry';
import {
  failureDismissed,
  noticeShown,
  readFailed,
  readPassed,
  type FailingReads,
  type Notice,
} from '../src/state/failing_reads';
import { clearNotice, dismissNotice, notice, online, readRetried, showNotice } from '../src/state/reads';

// A step of the page's life, on the reads still failing: 'routes' and
// 'workouts' are two reads, `message` an action's failure.
type Step =
  | ['fail', 'routes' | 'workouts', string]
  | ['pass', 'routes' | 'workouts']
  | ['dismiss']
  | ['message', string]
  | ['message gone']
  | ['away' | 'back'];

/** What the notice says after `steps`, null for nothing. */
function told(steps: Step[]): string | null {
  const keys = { routes: 1, workouts: 2 };
  let reads: FailingReads = [];
  let message: Notice | null = null;
  let away = false;
  let count = 0;
  const shown = () => noticeShown(reads, message, away);
  for (const step of steps) {
    switch (step[0]) {
      case 'fail':
        count += 1;
        reads = readFailed(reads, keys[step[1]], step[2], count);
        break;
      case 'pass':
        reads = readPassed(reads, keys[step[1]]);
        break;
      case 'dismiss': {
        const id = shown()?.id;
        if (id === message?.id) message = null;
        else if (id !== undefined) reads = failureDismissed(reads, id);
        break;
      }
      case 'message':
        count += 1;
        message = { text: step[1], kind: 'error', id: count };
        break;
      case 'message gone':
        message = null;
        break;
      case 'away':
      case 'back':
        away = step[0] === 'away';
        break;
    }
  }
  return shown()?.text ?? null;
}

describe('the notice while reads fail', () => {
  it.each<[string, Step[], string | null]>([
    ['nothing fails', [], null],
    [
      'a read that passes takes back only its own words',
      [
        ['fail', 'workouts', '课表加载失败'],
        ['fail', 'routes', '路线加载失败'],
        ['pass', 'routes'],
      ],
      '课表加载失败',
    ],
    [
      'the newest failure first, and one that lasts is no newer for it',
      [
        ['fail', 'workouts', '课表加载失败'],
        ['fail', 'routes', '路线加载失败'],
        ['fail', 'workouts', '课表加载失败'],
      ],
      '路线加载失败',
    ],
    [
      'new words are a new failure',
      [
        ['fail', 'workouts', '课表加载失败'],
        ['fail', 'routes', '路线加载失败'],
        ['fail', 'workouts', '服务暂时不可用'],
      ],
      '服务暂时不可用',
    ],
    [
      'a dismissed failure gives way to an older one still failing',
      [['fail', 'workouts', '课表加载失败'], ['fail', 'routes', '路线加载失败'], ['dismiss']],
      '课表加载失败',
    ],
    [
      'a dismissed failure stays away while its words last',
      [['fail', 'routes', '路线加载失败'], ['dismiss'], ['fail', 'routes', '路线加载失败']],
      null,
    ],
    [
      'a dismissed failure shows again when its words change',
      [['fail', 'routes', '路线加载失败'], ['dismiss'], ['fail', 'routes', '服务暂时不可用']],
      '服务暂时不可用',
    ],
    [
      'a dismissed failure shows again when it fails anew after passing',
      [['fail', 'routes', '路线加载失败'], ['dismiss'], ['pass', 'routes'], ['fail', 'routes', '路线加载失败']],
      '路线加载失败',
    ],
    [
      'a newer message covers a read still failing',
      [
        ['fail', 'workouts', '课表加载失败'],
        ['message', '切换路线失败'],
      ],
      '切换路线失败',
    ],
    [
      'the read still failing returns once the message goes',
      [['fail', 'workouts', '课表加载失败'], ['message', '切换路线失败'], ['message gone']],
      '课表加载失败',
    ],
    [
      'the read still failing returns once the message is dismissed',
      [['fail', 'workouts', '课表加载失败'], ['message', '切换路线失败'], ['dismiss']],
      '课表加载失败',
    ],
    [
      'a failure newer than the message is told first',
      [
        ['message', '切换路线失败'],
        ['fail', 'workouts', '课表加载失败'],
      ],
      '课表加载失败',
    ],
    ['while the program is away, no read failure is told', [['fail', 'workouts', '课表加载失败'], ['away']], null],
    [
      'while the program is away, a message still is',
      [['fail', 'workouts', '课表加载失败'], ['message', '切换路线失败'], ['away']],
      '切换路线失败',
    ],
    [
      'once it is back, a read still failing is told again',
      [['fail', 'workouts', '课表加载失败'], ['away'], ['back']],
      '课表加载失败',
    ],
  ])('%s', (_, steps, text) => {
    expect(told(steps)).toBe(text);
  });

  it('tells a read’s failure as one being tried again', () => {
    const reads = readFailed([], 7, '课表加载失败', 3);
    expect(noticeShown(reads, null, false)).toEqual({ text: '课表加载失败', kind: 'error', id: 3, retrying: true });
  });
});

describe('the page’s retried reads and its notice', () => {
  const failing = (message: string): ApiResult<never> => ({ ok: false, status: 503, message, aborted: false });
  let reads: AbortController;

  beforeEach(() => {
    vi.useFakeTimers();
    online.value = true;
    reads = new AbortController();
  });

  afterEach(async () => {
    reads.abort();
    await vi.runAllTimersAsync();
    clearNotice();
    vi.useRealTimers();
  });

  /** A read that fails with `message` until `passAtMs` of fake time, then answers `value`. */
  function readFailingUntil<T>(passAtMs: number, message: string, value: T) {
    const start = Date.now();
    return readRetried(
      (): Promise<ApiResult<T>> =>
        Promise.resolve(Date.now() - start >= passAtMs ? { ok: true, value, carriedOut: [] } : failing(message)),
      { signal: reads.signal },
    );
  }

  it('keeps telling the workouts failing for 30 s after the route detail recovered', async () => {
    const workouts = readFailingUntil(30_000, '课表加载失败', 'workouts');
    const detail = readFailingUntil(2_000, '路线加载失败', 'detail');
    await vi.advanceTimersByTimeAsync(0);
    expect(notice.value?.text).toBe('路线加载失败');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await detail).toBe('detail');
    expect(notice.value).toMatchObject({ text: '课表加载失败', retrying: true });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(notice.value?.text).toBe('课表加载失败');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await workouts).toBe('workouts');
    expect(notice.value).toBeNull();
  });

  it('tells a read still failing again after an action’s message and after a dismissal once its words change', async () => {
    let words = '课表加载失败';
    void readRetried(() => Promise.resolve(failing(words)), { signal: reads.signal });
    await vi.advanceTimersByTimeAsync(0);
    showNotice('切换路线失败');
    expect(notice.value?.text).toBe('切换路线失败');
    clearNotice();
    expect(notice.value?.text).toBe('课表加载失败');
    dismissNotice(notice.value!.id);
    await vi.advanceTimersByTimeAsync(2 * RETRY_CEILING_MS);
    expect(notice.value).toBeNull();
    words = 'Torvi 正忙，请稍后重试。';
    await vi.advanceTimersByTimeAsync(RETRY_CEILING_MS);
    expect(notice.value?.text).toBe('Torvi 正忙，请稍后重试。');
  });

  it('never tells a failed refresh of what shows, nor a read’s failure while the program is away', async () => {
    void readRetried(() => Promise.resolve(failing('路线列表加载失败')), {
      signal: reads.signal,
      onScreen: () => true,
    });
    await vi.advanceTimersByTimeAsync(2 * RETRY_CEILING_MS);
    expect(notice.value).toBeNull();

    void readFailingUntil(60_000, '课表加载失败', 'workouts');
    await vi.advanceTimersByTimeAsync(0);
    expect(notice.value?.text).toBe('课表加载失败');
    online.value = false;
    expect(notice.value).toBeNull();
  });
});
