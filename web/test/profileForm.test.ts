import { describe, expect, it } from 'vitest';
import { errorBody } from '../src/api/client';
import { formFromProfile, profileBody, refusedFields } from '../src/state/profileForm';
import { DEFAULT_PROFILE } from '../src/state/storage';

describe('settings form', () => {
  it('sends numbers for number fields and leaves out the slope difficulty', () => {
    const body = profileBody({ ...formFromProfile(DEFAULT_PROFILE), ftp: ' 250 ', weight: '70.25' });
    expect(body.ftp).toBe(250);
    expect(body.weight).toBe(70.25);
    expect('slopeDifficultyPct' in body).toBe(false);
  });

  it('sends text the server will refuse as it is', () => {
    expect(profileBody({ ...formFromProfile(DEFAULT_PROFILE), maxHr: 'abc' }).maxHr).toBe('abc');
  });

  it('names the values the server did not store', () => {
    const body = profileBody({ ...formFromProfile(DEFAULT_PROFILE), ftp: '9000', weight: '70.25', maxHr: 'x' });
    const stored = { ...DEFAULT_PROFILE, weight: 70.3 };
    expect(refusedFields(body, stored)).toEqual(['ftp', 'maxHr']);
  });
});

describe('error replies', () => {
  it.each([
    ['{"message":"本地文件无法读取或保存。"}', { message: '本地文件无法读取或保存。' }],
    ['{"message":""}', { message: '兜底' }],
    ['<html>', { message: '兜底' }],
    ['', { message: '兜底' }],
    // The fate the program names; one it does not know says no more than none.
    ['{"message":"风扇未确认指令。","fate":"may-have-acted"}', { message: '风扇未确认指令。', fate: 'may-have-acted' }],
    ['{"message":"已执行。","fate":"carried-out"}', { message: '已执行。', fate: 'carried-out' }],
    ['{"message":"稍后再试。","fate":"perhaps"}', { message: '稍后再试。' }],
  ])('%j reads as %j', async (body, read) => {
    expect(await errorBody(new Response(body, { status: 500 }), '兜底')).toEqual(read);
  });
});
