// The route picker: the route list, GPX upload and deletion of local GPX
// routes, and (while Strava is part of this build) the Strava routes.
import { useState } from 'preact/hooks';
import type { CommandReply } from '../api/command';
import type { RouteEntry, RouteList } from '../api/types';
import { Dialog } from '../components/Dialog';
import { whileOnline } from '../components/needsProgram';
import { StravaRoutes } from '../strava/StravaRoutes';
import { checkGpxFileSize, checkGpxImportBody, gpxImportBody } from './gpx_upload';
import { describeRoute, groupRoutes, previewPoints } from './route_choice';

export interface RouteDialogProps {
  routes: RouteList | null;
  activeRouteId: string | null;
  /** A workout is busy or its release unconfirmed: the route cannot change now. */
  routeLocked: boolean;
  /** The Strava routes and their import are offered. */
  strava: boolean;
  onSelect: (routeId: string) => Promise<boolean>;
  /** Uploads a GPX file's text; the reply's list replaces the route list. */
  onImport: (filename: string, gpx: string) => Promise<CommandReply<unknown, unknown>>;
  /** Deletes a local GPX route; the active route may fall back to the default one. */
  onDelete: (routeId: string) => Promise<CommandReply<unknown, unknown>>;
  onClose: () => void;
}

type Status = { kind: 'error' | 'info' | 'busy'; text: string } | null;

function RoutePreview({ preview }: { preview: RouteEntry['preview'] }) {
  return (
    <svg class="route-preview" width="56" height="40" viewBox="0 0 56 40" aria-hidden="true">
      <polyline points={previewPoints(preview, 56, 40)} />
    </svg>
  );
}

export function RouteDialog(props: RouteDialogProps) {
  const { routes, activeRouteId, routeLocked, strava, onSelect, onImport, onDelete, onClose } = props;
  const [status, setStatus] = useState<Status>(null);
  const [pending, setPending] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const groups = groupRoutes(routes?.routes ?? []);

  const pick = async (routeId: string) => {
    if (routeLocked || pending) return;
    if (routeId === activeRouteId) return onClose();
    setPending(routeId);
    const ok = await onSelect(routeId);
    setPending(null);
    if (ok) onClose();
  };

  const upload = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    const tooLarge = checkGpxFileSize(file.size);
    if (tooLarge) return setStatus({ kind: 'error', text: tooLarge });
    const text = await file.text();
    const bodyTooLarge = checkGpxImportBody(gpxImportBody(file.name, text));
    if (bodyTooLarge) return setStatus({ kind: 'error', text: bodyTooLarge });
    setStatus({ kind: 'busy', text: `正在导入 ${file.name}…` });
    const reply = await onImport(file.name, text);
    if (!reply.ok) return setStatus({ kind: 'error', text: reply.message });
    setStatus({ kind: 'info', text: '已导入，点按路线即可骑行。' });
  };

  const remove = async (routeId: string) => {
    if (confirmDelete !== routeId) return setConfirmDelete(routeId);
    setConfirmDelete(null);
    setPending(routeId);
    const reply = await onDelete(routeId);
    setPending(null);
    setStatus(reply.ok ? { kind: 'info', text: '已删除这条 GPX 路线。' } : { kind: 'error', text: reply.message });
  };

  const item = (entry: RouteEntry, deletable: boolean) => {
    const active = entry.id === activeRouteId;
    return (
      <li key={entry.id} class={`route-item${active ? ' is-active' : ''}`}>
        <button
          type="button"
          class="route-choose"
          {...whileOnline(routeLocked || pending !== null)}
          aria-current={active ? 'true' : undefined}
          data-autofocus={active ? '' : undefined}
          onClick={() => void pick(entry.id)}
        >
          <RoutePreview preview={entry.preview} />
          <span class="route-text">
            <span class="route-name">{entry.name}</span>
            {/* Local routes all carry the region "本地 GPX", which their heading already says. */}
            <span class="route-meta">
              {[deletable ? undefined : entry.region, describeRoute(entry)].filter(Boolean).join(' · ')}
            </span>
          </span>
          {active && <span class="route-badge">当前</span>}
          {pending === entry.id && <span class="route-badge">…</span>}
        </button>
        {deletable && (
          <button
            type="button"
            class={`route-delete${confirmDelete === entry.id ? ' is-armed' : ''}`}
            {...whileOnline(pending !== null)}
            onClick={() => void remove(entry.id)}
            onBlur={() => setConfirmDelete((id) => (id === entry.id ? null : id))}
          >
            {confirmDelete === entry.id ? '确认删除' : '删除'}
          </button>
        )}
      </li>
    );
  };

  return (
    <Dialog title="选路线" onClose={onClose} class="route-dialog">
      {routeLocked && <p class="route-note">训练进行中，停止训练后才能切换路线。</p>}
      {routes === null && <p class="route-note">正在读取路线…</p>}
      <div class="route-upload">
        <label class="button">
          导入 GPX 文件
          <input
            type="file"
            accept=".gpx,application/gpx+xml"
            class="route-file"
            {...whileOnline(status?.kind === 'busy')}
            onChange={(event) => void upload(event.currentTarget)}
          />
        </label>
        {status && (
          <span class={`route-status is-${status.kind}`} role={status.kind === 'error' ? 'alert' : 'status'}>
            {status.text}
          </span>
        )}
      </div>
      {groups.localGpx.length > 0 && (
        <>
          <h3 class="route-group">本地 GPX</h3>
          <ul class="route-list">{groups.localGpx.map((entry) => item(entry, true))}</ul>
        </>
      )}
      {groups.strava.length > 0 && (
        <>
          <h3 class="route-group">已导入的 Strava 路线</h3>
          <ul class="route-list">{groups.strava.map((entry) => item(entry, false))}</ul>
        </>
      )}
      {strava && <StravaRoutes importedIds={new Set(groups.strava.map((entry) => entry.id))} />}
      <h3 class="route-group">内置路线</h3>
      <ul class="route-list">{groups.builtIn.map((entry) => item(entry, false))}</ul>
    </Dialog>
  );
}
