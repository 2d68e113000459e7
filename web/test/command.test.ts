import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ApiResult, RouteRule } from '../src/api/client';
import { mayHaveLanded, SETTLE_READ_GAP_MS, sendCommand, type CommandCheck } from '../src/api/command';

describe('a failed reply', () => {
  it.each<[number | null, boolean]>([
    // No answer in time, the connection lost: the command may have been carried out.
    [null, true],
    [500, true],
    [503, true],
    // A refusal was not.
    [400, false],
    [409, false],
    [422, false],
  ])('with status %s may have taken effect: %s', (status, landed) => {
    expect(mayHaveLanded(status)).toBe(landed);
  });
});

describe('a command whose answer may have been lost', () => {
  const RULE: RouteRule = { timeoutMs: 5000, fallback: '难度调整失败，请重试。' };
  const lost: ApiResult<number> = { ok: false, status: null, message: RULE.fallback, aborted: false };
  /** The command's deadline after the program answers again, ended by the test. */
  let settle: AbortController;

  beforeEach(() => {
    vi.useFakeTimers();
    settle = new AbortController();
    vi.spyOn(AbortSignal, 'timeout').mockImplementation(() => settle.signal);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  /** A check whose re-reads answer `states` in turn (the last again once they run out). */
  function check(states: (number | null)[]) {
    const reads: (number | null)[] = [];
    const c: CommandCheck<number, number> = {
      rule: RULE,
      reread: () => {
        const state = states.length > 1 ? states.shift()! : states[0];
        reads.push(state);
        return Promise.resolve(state);
      },
      inForce: (difficulty) => difficulty === 110,
      answer: (difficulty) => difficulty,
    };
    return { check: c, reads };
  }

  it('takes an answer as it is and reads nothing again', async () => {
    const { check: c, reads } = check([100]);
    expect(await sendCommand(() => Promise.resolve({ ok: true, value: 110 } as const), c)).toEqual({
      ok: true,
      value: 110,
    });
    expect(reads).toEqual([]);
  });

  it('tells a refusal without reading again: it was not carried out', async () => {
    const { check: c, reads } = check([110]);
    const refused = { ok: false, status: 409, message: '请先停止当前课表。', aborted: false } as const;
    expect(await sendCommand(() => Promise.resolve(refused), c)).toEqual({
      ok: false,
      status: 409,
      message: '请先停止当前课表。',
      state: null,
    });
    expect(reads).toEqual([]);
  });

  it('answers from the state when it shows the change in force', async () => {
    const { check: c, reads } = check([110]);
    expect(await sendCommand(() => Promise.resolve(lost), c)).toEqual({ ok: true, value: 110 });
    expect(reads).toEqual([110]);
  });

  it('watches for a change that lands after a read overtook it, within the command’s deadline', async () => {
    const { check: c, reads } = check([100, 100, 110]);
    const reply = sendCommand(() => Promise.resolve(lost), c);
    await vi.advanceTimersByTimeAsync(2 * SETTLE_READ_GAP_MS);
    expect(await reply).toEqual({ ok: true, value: 110 });
    expect(reads).toEqual([100, 100, 110]);
  });

  it('tells the failure with the state last read once the deadline has passed without the change', async () => {
    const { check: c, reads } = check([100]);
    let settled = false;
    const reply = sendCommand(() => Promise.resolve(lost), c).finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(10 * SETTLE_READ_GAP_MS);
    expect(settled).toBe(false);
    settle.abort();
    await vi.advanceTimersByTimeAsync(SETTLE_READ_GAP_MS);
    expect(await reply).toEqual({ ok: false, status: null, message: RULE.fallback, state: 100 });
    expect(reads.length).toBeGreaterThan(2);
  });

  it('reads once after a 5xx, the program’s last word on the command', async () => {
    const { check: c, reads } = check([100, 110]);
    const failed = { ok: false, status: 500, message: '本地文件无法读取或保存。', aborted: false } as const;
    expect(await sendCommand(() => Promise.resolve(failed), c)).toMatchObject({ ok: false, status: 500, state: 100 });
    expect(reads).toEqual([100]);
  });

  it('tells the failure when the read again was given up', async () => {
    const { check: c } = check([null]);
    expect(await sendCommand(() => Promise.resolve(lost), c)).toMatchObject({ ok: false, state: null });
  });
});
