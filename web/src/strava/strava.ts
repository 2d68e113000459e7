// Strava as the interface sees it, as plain functions: the outcome that an
// authorization brings back in the address, the wait for an authorization
// finished in another tab, the texts of upload states and of the connection,
// and which Strava routes are already in the route library.
import type { StravaActivitySync, StravaStatus, UploadState } from '../api/types';

/** The texts of the outcomes that an authorization returns with as "/?strava=…". */
export const OUTCOME_TEXTS: Readonly<Record<string, string>> = {
  connected: '已连接 Strava，可以导入路线。',
  'upload-connected': '已连接 Strava，保存的骑行会上传到 Strava。',
  'activities-connected': '已连接 Strava，可以同步骑行活动。',
  denied: 'Strava 授权已取消，可以重新连接。',
  scope: '请在 Strava 授权页允许读取路线。',
  expired: '这次授权已过期，请重新连接。',
  failed: 'Strava 授权未完成，请核对应用配置后重试。',
  'upload-scope': '请在 Strava 授权页允许上传活动。',
  'activities-scope': '请在 Strava 授权页允许读取骑行活动摘要。',
  disconnected: '已断开 Strava。',
};

const SUCCESSFUL_OUTCOMES = new Set(['connected', 'upload-connected', 'activities-connected', 'disconnected']);

/** The text shown for an outcome, and whether it reports a failure; an unknown outcome counts as failed. */
export function outcomeNotice(outcome: string): { text: string; kind: 'info' | 'error' } {
  const text = OUTCOME_TEXTS[outcome] ?? OUTCOME_TEXTS.failed!;
  return { text, kind: SUCCESSFUL_OUTCOMES.has(outcome) ? 'info' : 'error' };
}

/**
 * Takes the outcome out of an address's query. `search` is the query with
 * its "?" (as `location.search` gives it); the rest of the query is kept.
 */
export function takeOutcome(search: string): { outcome: string | null; search: string } {
  const params = new URLSearchParams(search);
  const outcome = params.get('strava');
  if (outcome === null) return { outcome: null, search };
  params.delete('strava');
  const rest = params.toString();
  return { outcome, search: rest === '' ? '' : `?${rest}` };
}

/** A plain connection opens the route picker to import a route; anything else shows the Strava dialog. */
export function dialogForOutcome(outcome: string): 'route' | 'strava' {
  return outcome === 'connected' ? 'route' : 'strava';
}

export const AUTHORIZATION_POLL_MS = 5000;
export const AUTHORIZATION_WAIT_MS = 600_000;

export type WaitStep = { kind: 'waiting' } | { kind: 'finished'; outcome: string } | { kind: 'gave-up' };

/**
 * The wait for an authorization that the rider finishes on Strava's page in
 * another tab: the status document's authorization version rises when the
 * callback (or a disconnection) has happened, and its result says how it ended.
 */
export class AuthorizationWait {
  constructor(
    readonly baselineVersion: number,
    readonly startedAt: number,
  ) {}

  /** What a status document read at `now` (or a failed read, null) means for the wait. */
  step(status: StravaStatus | null, now: number): WaitStep {
    if (status && status.authorizationVersion !== this.baselineVersion) {
      return { kind: 'finished', outcome: status.authorizationResult ?? 'failed' };
    }
    return now - this.startedAt >= AUTHORIZATION_WAIT_MS ? { kind: 'gave-up' } : { kind: 'waiting' };
  }
}

const UPLOAD_STATE_TEXTS: Record<UploadState, string> = {
  queued: '等待上传',
  processing: 'Strava 处理中',
  synced: '已同步',
  failed: '上传失败',
};

export function uploadStateText(state: UploadState): string {
  return UPLOAD_STATE_TEXTS[state] ?? state;
}

/** The one line about the connection at the top of the Strava dialog. */
export function connectionText(status: StravaStatus): string {
  if (status.connected) return '已连接 Strava';
  if (status.needsAuthorization) return 'Strava 授权已失效，请重新授权';
  if (status.configured) return '尚未连接 Strava';
  return status.managedAvailable ? '尚未连接 Strava' : '请先填写你的 Strava API 应用';
}

/**
 * A connection, working or refused by Strava until a new authorization: the athlete is known, the
 * connection can be ended, and the rides it waits to upload stay in view.
 */
export function hasConnection(status: StravaStatus): boolean {
  return status.connected || status.needsAuthorization;
}

/** The dialog's main action: a known athlete authorizes again, anyone else connects. */
export function connectActionText(status: StravaStatus): string {
  return hasConnection(status) ? '重新授权 Strava' : '连接 Strava';
}

/** What the upload section says of uploads as a whole. */
export function uploadPermissionText(status: StravaStatus): string {
  if (status.needsAuthorization) return 'Strava 授权已失效：重新授权后才能上传，等待上传的骑行会保留。';
  return status.upload.enabled
    ? '选择“保存并上传到 Strava”的骑行会上传到 Strava。'
    : '尚未授权上传活动：连接时勾选“上传保存的骑行”。';
}

/** Without a stored application of the rider's own and without the hosted authorization, connecting needs the form. */
export function needsOwnApplication(status: StravaStatus): boolean {
  return !status.configured && !status.managedAvailable;
}

/** Strava route 123 enters the route library as "strava-123". */
export function importedRouteId(stravaRouteId: string): string {
  return `strava-${stravaRouteId}`;
}

/** "12/5 08:03" in the browser's time zone. */
export function syncTimeText(unixMs: number): string {
  const d = new Date(unixMs);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** "已同步 12 次 Strava 骑行 · 12/5 08:03" */
export function activitySyncText(sync: Pick<StravaActivitySync, 'count' | 'syncedAt'>): string {
  return `已同步 ${sync.count} 次 Strava 骑行 · ${syncTimeText(sync.syncedAt)}`;
}
