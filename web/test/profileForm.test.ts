import { describe, expect, it } from 'vitest';
import { errorMessage } from '../src/api/client';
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
    ['{"message":"本地文件无法读取或保存。"}', '本地文件无法读取或保存。'],
    ['{"message":""}', '兜底'],
    ['<html>', '兜底'],
    ['', '兜底'],
  ])('%j shows %j', async (body, text) => {
    expect(await errorMessage(new Response(body, { status: 500 }), '兜底')).toBe(text);
  });
});
