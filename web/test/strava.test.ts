import { describe, expect, it } from 'vitest';
import {
  AUTHORIZATION_WAIT_MS,
  AuthorizationWait,
  activitySyncText,
  connectActionText,
  connectionText,
  dialogForOutcome,
  hasConnection,
  importedRouteId,
  needsOwnApplication,
  outcomeNotice,
  takeOutcome,
  uploadPermissionText,
  uploadStateText,
} from '../src/strava/strava';
import { stravaStatus } from './strava-fixtures';

describe('the outcome in the address', () => {
  it.each([
    ['?strava=denied', 'denied', ''],
    ['?map=1&strava=expired', 'expired', '?map=1'],
    ['?strava=upload-connected&map=1', 'upload-connected', '?map=1'],
    ['?map=1', null, '?map=1'],
    ['', null, ''],
  ])('%s gives %s and leaves "%s"', (search, outcome, rest) => {
    expect(takeOutcome(search)).toEqual({ outcome, search: rest });
  });

  it.each([
    ['denied', 'Strava 授权已取消，可以重新连接。'],
    ['scope', '请在 Strava 授权页允许读取路线。'],
    ['expired', '这次授权已过期，请重新连接。'],
    ['failed', 'Strava 授权未完成，请核对应用配置后重试。'],
    ['upload-scope', '请在 Strava 授权页允许上传活动。'],
    ['activities-scope', '请在 Strava 授权页允许读取骑行活动摘要。'],
  ])('%s is shown as a failure: %s', (outcome, text) => {
    expect(outcomeNotice(outcome)).toEqual({ text, kind: 'error' });
  });

  it('shows connections as confirmations and an unknown outcome as a failed authorization', () => {
    for (const outcome of ['connected', 'upload-connected', 'activities-connected']) {
      expect(outcomeNotice(outcome).kind).toBe('info');
    }
    expect(outcomeNotice('something-else')).toEqual(outcomeNotice('failed'));
  });

  it('opens the route picker only for a plain connection', () => {
    expect(dialogForOutcome('connected')).toBe('route');
    for (const outcome of ['upload-connected', 'activities-connected', 'denied', 'expired']) {
      expect(dialogForOutcome(outcome)).toBe('strava');
    }
  });
});

describe('waiting for an authorization finished elsewhere', () => {
  const wait = new AuthorizationWait(3, 1_000);

  it('waits while the version stays, also through failed reads', () => {
    expect(wait.step(stravaStatus({ authorizationVersion: 3, authorizationResult: 'denied' }), 6_000)).toEqual({
      kind: 'waiting',
    });
    expect(wait.step(null, 1_000 + AUTHORIZATION_WAIT_MS - 1)).toEqual({ kind: 'waiting' });
  });

  it('ends with the result of a new version', () => {
    expect(
      wait.step(stravaStatus({ authorizationVersion: 4, authorizationResult: 'upload-connected' }), 6_000),
    ).toEqual({
      kind: 'finished',
      outcome: 'upload-connected',
    });
    expect(wait.step(stravaStatus({ authorizationVersion: 4 }), 6_000)).toEqual({
      kind: 'finished',
      outcome: 'failed',
    });
  });

  it('gives up after ten minutes', () => {
    expect(wait.step(stravaStatus({ authorizationVersion: 3 }), 1_000 + AUTHORIZATION_WAIT_MS)).toEqual({
      kind: 'gave-up',
    });
  });
});

describe('texts', () => {
  it.each([
    ['queued', '等待上传'],
    ['processing', 'Strava 处理中'],
    ['synced', '已同步'],
    ['failed', '上传失败'],
  ] as const)('upload state %s reads %s', (state, text) => {
    expect(uploadStateText(state)).toBe(text);
  });

  it('describes an activity sync with its local time', () => {
    expect(activitySyncText({ count: 12, syncedAt: new Date(2024, 4, 1, 8, 3).getTime() })).toBe(
      '已同步 12 次 Strava 骑行 · 5/1 08:03',
    );
  });
});

describe('connection', () => {
  it('needs the own-application form only without an application and without the hosted authorization', () => {
    expect(needsOwnApplication(stravaStatus())).toBe(true);
    expect(needsOwnApplication(stravaStatus({ managedAvailable: true }))).toBe(false);
    expect(needsOwnApplication(stravaStatus({ configured: true }))).toBe(false);
  });

  it.each([
    ['nothing stored', stravaStatus({ managedAvailable: true }), '尚未连接 Strava', '连接 Strava'],
    ['a working connection', stravaStatus({ configured: true, connected: true }), '已连接 Strava', '重新授权 Strava'],
    [
      'a refresh token Strava refused',
      stravaStatus({ configured: true, needsAuthorization: true }),
      'Strava 授权已失效，请重新授权',
      '重新授权 Strava',
    ],
  ])('%s: the line says "%s" and the main action is "%s"', (_case, status, line, action) => {
    expect(connectionText(status)).toBe(line);
    expect(connectActionText(status)).toBe(action);
  });

  it.each([
    ['nothing stored', stravaStatus(), false, '尚未授权上传活动：连接时勾选“上传保存的骑行”。'],
    [
      'a connection that may upload',
      stravaStatus({
        connected: true,
        canUpload: true,
        upload: { enabled: true, latest: null, storageError: false, unreadable: null },
      }),
      true,
      '选择“保存并上传到 Strava”的骑行会上传到 Strava。',
    ],
    [
      'a refresh token Strava refused',
      stravaStatus({ configured: true, needsAuthorization: true }),
      true,
      'Strava 授权已失效：重新授权后才能上传，等待上传的骑行会保留。',
    ],
  ])('%s: the uploads show (%s) and say "%s"', (_case, status, shown, text) => {
    expect(hasConnection(status)).toBe(shown);
    expect(uploadPermissionText(status)).toBe(text);
  });

  it('names imported routes after their Strava id', () => {
    expect(importedRouteId('12345')).toBe('strava-12345');
  });
});
