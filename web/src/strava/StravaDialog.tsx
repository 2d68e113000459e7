// The Strava dialog: the connection with the athlete's picture, connecting
// (through the rider's own API application or the hosted authorization) and
// waiting for the rider to finish on Strava's page, the upload settings, the
// permission for the activity sync, and disconnecting.
import { useEffect, useState } from 'preact/hooks';
import { links } from '../api/client';
import { unreadableFileText } from '../api/file_errors';
import type { StravaStatus } from '../api/types';
import { Dialog } from '../components/Dialog';
import {
  authorizationUrl,
  beginStravaAuthorization,
  cancelStravaAuthorization,
  configureStrava,
  disconnectStrava,
  readStravaStatus,
  stravaNotice,
  stravaStatus,
} from '../state/strava';
import { live } from '../state/store';
import { whileOnline } from '../components/needsProgram';
import { closeDialog } from '../state/ui';
import {
  activitySyncText,
  connectActionText,
  connectionText,
  hasConnection,
  needsOwnApplication,
  uploadPermissionText,
  uploadStateText,
} from './strava';

/** The athlete's picture; it simply disappears when there is none or it cannot be read. */
function Avatar() {
  const [failed, setFailed] = useState(false);
  if (failed) return null;
  return (
    <img class="strava-avatar" src={links.stravaAvatar} alt="" width={40} height={40} onError={() => setFailed(true)} />
  );
}

function OwnApplicationForm({ onSaved }: { onSaved: () => void }) {
  const [clientId, setClientId] = useState('');
  const [clientSecret, setClientSecret] = useState('');
  const [busy, setBusy] = useState(false);
  const save = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    const ok = await configureStrava(clientId, clientSecret);
    setBusy(false);
    if (ok) onSaved();
  };
  return (
    <form class="strava-app-form" onSubmit={(event) => void save(event)}>
      <p class="dim">
        在 Strava 网站的 API 设置中创建应用，授权回调域填写 {window.location.hostname}，再填入它的 Client ID 和 Client
        Secret。
      </p>
      <div class="field-grid">
        <label class="field">
          <span>Client ID</span>
          <input
            name="clientId"
            inputMode="numeric"
            autoComplete="off"
            value={clientId}
            onInput={(event) => setClientId((event.target as HTMLInputElement).value)}
          />
        </label>
        <label class="field">
          <span>Client Secret</span>
          <input
            name="clientSecret"
            type="password"
            autoComplete="off"
            value={clientSecret}
            onInput={(event) => setClientSecret((event.target as HTMLInputElement).value)}
          />
        </label>
      </div>
      <div class="button-row">
        <button type="submit" {...whileOnline(busy || clientId.trim() === '' || clientSecret.trim() === '')}>
          保存 API 应用
        </button>
      </div>
    </form>
  );
}

function ConnectSection({ status, trends }: { status: StravaStatus; trends: boolean }) {
  const [upload, setUpload] = useState(true);
  const [activities, setActivities] = useState(trends);
  const [busy, setBusy] = useState(false);
  const url = authorizationUrl.value;
  const connect = async () => {
    setBusy(true);
    await beginStravaAuthorization({ upload, activities: trends && activities });
    setBusy(false);
  };
  if (url) {
    return (
      <div class="strava-section">
        <div class="button-row">
          <a class="button primary" href={url} target="_blank" rel="noopener">
            前往 Strava 授权
          </a>
          <button type="button" onClick={cancelStravaAuthorization}>
            取消
          </button>
        </div>
      </div>
    );
  }
  return (
    <div class="strava-section">
      <label class="field-check">
        <input
          type="checkbox"
          checked={upload}
          onChange={(event) => setUpload((event.target as HTMLInputElement).checked)}
        />
        <span>上传保存的骑行</span>
      </label>
      {trends && (
        <label class="field-check">
          <input
            type="checkbox"
            checked={activities}
            onChange={(event) => setActivities((event.target as HTMLInputElement).checked)}
          />
          <span>读取骑行活动摘要（体能趋势）</span>
        </label>
      )}
      <div class="button-row">
        <button
          type="button"
          class="primary"
          {...whileOnline(busy || needsOwnApplication(status))}
          onClick={() => void connect()}
        >
          {connectActionText(status)}
        </button>
      </div>
    </div>
  );
}

function UploadSection({ status }: { status: StravaStatus }) {
  const { latest, storageError, unreadable } = status.upload;
  return (
    <section class="strava-section" aria-label="上传设置">
      <h3>上传设置</h3>
      <p data-testid="strava-upload-enabled">{uploadPermissionText(status)}</p>
      {storageError && (
        <p class="form-error" role="alert">
          {unreadable ? unreadableFileText('stravaLedger', unreadable) : '本地 Strava 上传记录无法读取。'}
        </p>
      )}
      {latest && (
        <p>
          <span class="dim">最近一次上传 </span>
          <span class={`upload-state upload-${latest.state}`}>{uploadStateText(latest.state)}</span>
          {latest.message && <span class="dim"> · {latest.message}</span>}
          {latest.needsAuthorization && <span class="dim"> · 需要重新授权</span>}
        </p>
      )}
    </section>
  );
}

function ActivitySection({ status }: { status: StravaStatus }) {
  return (
    <section class="strava-section" aria-label="骑行活动">
      <h3>骑行活动</h3>
      {status.canReadActivities ? (
        <p>
          {status.activitiesSyncedAt === null
            ? '已授权读取骑行活动，可在体能趋势中同步。'
            : activitySyncText({ count: status.activitiesCount, syncedAt: status.activitiesSyncedAt })}
        </p>
      ) : (
        <p class="dim">尚未授权读取骑行活动：连接时勾选“读取骑行活动摘要”。</p>
      )}
    </section>
  );
}

/** Without a connection the button only clears the stored API application, and says so. */
function DisconnectButton({ connected }: { connected: boolean }) {
  const [armed, setArmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const disconnect = async () => {
    if (!armed) return setArmed(true);
    setBusy(true);
    await disconnectStrava();
    setBusy(false);
    setArmed(false);
  };
  return (
    <button
      type="button"
      class={armed ? 'danger' : ''}
      {...whileOnline(busy)}
      onClick={() => void disconnect()}
      onBlur={() => setArmed(false)}
    >
      {connected
        ? armed
          ? '确认断开？API 应用设置也会删除'
          : '断开 Strava'
        : armed
          ? '确认删除 API 应用设置？'
          : '删除 API 应用设置'}
    </button>
  );
}

export function StravaDialog() {
  const status = stravaStatus.value;
  const notice = stravaNotice.value;
  const trends = live.value?.features.fitnessTrends ?? false;
  const [formOpen, setFormOpen] = useState(false);
  useEffect(() => {
    const read = new AbortController();
    void readStravaStatus(read.signal);
    return () => read.abort();
  }, []);

  const showForm = status !== null && (needsOwnApplication(status) || formOpen);
  return (
    <Dialog title="Strava" onClose={closeDialog} class="strava-dialog">
      <header class="strava-connection">
        {status?.connected && <Avatar />}
        <strong data-testid="strava-connection">{status ? connectionText(status) : '正在读取…'}</strong>
      </header>
      {notice && (
        <p class={`strava-notice is-${notice.kind}`} role={notice.kind === 'error' ? 'alert' : 'status'}>
          {notice.text}
        </p>
      )}
      {status && (
        <>
          <ConnectSection status={status} trends={trends} />
          {showForm ? (
            <OwnApplicationForm onSaved={() => setFormOpen(false)} />
          ) : (
            <button type="button" class="link-button" onClick={() => setFormOpen(true)}>
              设置自己的 API 应用
            </button>
          )}
          {hasConnection(status) && <UploadSection status={status} />}
          {status.connected && trends && <ActivitySection status={status} />}
          {(status.configured || status.connected) && (
            <div class="button-row strava-disconnect">
              <DisconnectButton connected={hasConnection(status)} />
            </div>
          )}
        </>
      )}
    </Dialog>
  );
}
