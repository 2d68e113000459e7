import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ApiResult, RouteRule, Served } from '../src/api/client';
import { newCommandId, SETTLE_READ_GAP_MS, sendCommand, type CommandCheck } from '../src/api/command';

describe('a command id', () => {
  it('is 16 hexadecimal digits, another each time', () => {
    const ids = new Set(Array.from({ length: 100 }, newCommandId));
    expect(ids.size).toBe(100);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{16}$/);
  });
});

describe('a command whose answer may have been lost', () => {
  const RULE: RouteRule = { timeoutMs: 5000, fallback: '难度调整失败，请重试。' };
  const ID = '0123456789abcdef';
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

  /** The state a re-read answers: the difficulty, and whether the command's id is listed carried out. */
  const state = (difficulty: number, listed = false): Served<number> => ({
    value: difficulty,
    carriedOut: listed ? ['fedcba9876543210', ID] : ['fedcba9876543210'],
  });

  /** A check whose re-reads answer `states` in turn (the last again once they run out). */
  function check(states: (Served<number> | null)[]) {
    const reads: (number | null)[] = [];
    const c: CommandCheck<number, number> = {
      rule: RULE,
      reread: () => {
        const next = states.length > 1 ? states.shift()! : states[0]!;
        reads.push(next?.value ?? null);
        return Promise.resolve(next);
      },
      answer: (difficulty) => difficulty,
    };
    return { check: c, reads };
  }

  const send = (reply: ApiResult<number>) => (id: string) => {
    expect(id).toBe(ID);
    return Promise.resolve(reply);
  };

  it('takes an answer as it is and reads nothing again', async () => {
    const { check: c, reads } = check([state(100)]);
    const answered = { ok: true, value: 110, carriedOut: [] } as const;
    expect(await sendCommand(send(answered), c, ID)).toEqual({ ok: true, value: 110 });
    expect(reads).toEqual([]);
  });

  it.each([
    ['a refusal', 409, '请先停止当前课表。'],
    // The program's own 503 names no fate: nothing was carried out.
    ['the program busy with the ride’s files', 503, '正在写入骑行记录文件，请稍后再试。'],
    ['a Bluetooth failure', 502, '找不到这台设备，请重新扫描'],
  ])('tells %s at once, without reading again', async (_name, status, message) => {
    const { check: c, reads } = check([state(110, true)]);
    const failed = { ok: false, status, message, aborted: false } as const;
    expect(await sendCommand(send(failed), c, ID)).toEqual({
      ok: false,
      id: ID,
      status,
      message,
      fate: 'not-carried-out',
      state: null,
    });
    expect(reads).toEqual([]);
  });

  it('tells a failure after which the program may have acted with the state read once again', async () => {
    const { check: c, reads } = check([state(110), state(100, true)]);
    const unconfirmed = {
      ok: false,
      status: 503,
      message: '风扇未确认指令，请检查电源和 Wi-Fi。',
      aborted: false,
      fate: 'may-have-acted',
    } as const;
    expect(await sendCommand(send(unconfirmed), c, ID)).toMatchObject({
      ok: false,
      fate: 'may-have-acted',
      state: 110,
    });
    expect(reads).toEqual([110]);
  });

  it('answers from the first state that lists the command carried out', async () => {
    const { check: c, reads } = check([state(110, true)]);
    expect(await sendCommand(send(lost), c, ID)).toEqual({ ok: true, value: 110 });
    expect(reads).toEqual([110]);
  });

  it('watches for a command still under way, within its deadline from the program’s first answer', async () => {
    const { check: c, reads } = check([state(100), state(100), state(110, true)]);
    const reply = sendCommand(send(lost), c, ID);
    await vi.advanceTimersByTimeAsync(2 * SETTLE_READ_GAP_MS);
    expect(await reply).toEqual({ ok: true, value: 110 });
    expect(reads).toEqual([100, 100, 110]);
  });

  it('takes no change it did not make: a state showing it without its id fails at the deadline', async () => {
    const { check: c, reads } = check([state(110)]);
    let settled = false;
    const reply = sendCommand(send(lost), c, ID).finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(10 * SETTLE_READ_GAP_MS);
    expect(settled).toBe(false);
    settle.abort();
    await vi.advanceTimersByTimeAsync(SETTLE_READ_GAP_MS);
    expect(await reply).toEqual({ ok: false, id: ID, status: null, message: RULE.fallback, fate: 'lost', state: 110 });
    expect(reads.length).toBeGreaterThan(2);
  });

  it('sent again under its id, waits for the first while under way and answers as carried out after it', async () => {
    const underWay = {
      ok: false,
      status: 409,
      message: '这个操作正在执行。',
      aborted: false,
      fate: 'under-way',
    } as const;
    const first = check([state(100), state(110, true)]);
    const reply = sendCommand(send(underWay), first.check, ID);
    await vi.advanceTimersByTimeAsync(SETTLE_READ_GAP_MS);
    expect(await reply).toEqual({ ok: true, value: 110 });

    const done = {
      ok: false,
      status: 409,
      message: '这个操作已经执行过。',
      aborted: false,
      fate: 'carried-out',
    } as const;
    const again = check([state(110, true)]);
    expect(await sendCommand(send(done), again.check, ID)).toEqual({ ok: true, value: 110 });
    expect(again.reads).toEqual([110]);
  });

  it('tells the failure when the read again was given up', async () => {
    const { check: c } = check([null]);
    expect(await sendCommand(send(lost), c, ID)).toMatchObject({ ok: false, fate: 'lost', state: null });
  });
});
