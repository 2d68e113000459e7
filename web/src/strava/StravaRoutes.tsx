// The Strava half of the route dialog: the rider's routes on Strava, each
// importable into the route library (again, to take a changed route), or the
// way to connect Strava first.
import { useEffect, useState } from 'preact/hooks';
import { describeRoute } from '../map/route_choice';
import {
  importStravaRoute,
  readStravaRoutes,
  readStravaStatus,
  refreshStravaRoutes,
  stravaCatalog,
  stravaStatus,
} from '../state/strava';
import { whileOnline } from '../components/needsProgram';
import { openDialog } from '../state/ui';
import { connectActionText, importedRouteId, syncTimeText } from './strava';

type Status = { kind: 'error' | 'info'; text: string } | null;

export function StravaRoutes({ importedIds }: { importedIds: ReadonlySet<string> }) {
  const status = stravaStatus.value;
  const load = stravaCatalog.value;
  const connected = status?.connected ?? false;
  const [pending, setPending] = useState<string | null>(null);
  const [result, setResult] = useState<Status>(null);

  useEffect(() => {
    const read = new AbortController();
    void readStravaStatus(read.signal);
    return () => read.abort();
  }, []);
  // A list that did not come, or was refused, is asked for again each time the picker opens.
  useEffect(() => {
    if (!connected || stravaCatalog.value.state === 'ready') return;
    const read = new AbortController();
    void readStravaRoutes(read.signal);
    return () => read.abort();
  }, [connected]);

  const importRoute = async (id: string) => {
    setPending(id);
    setResult(null);
    const reply = await importStravaRoute(id);
    setPending(null);
    setResult(reply.ok ? { kind: 'info', text: '已导入，点按路线即可骑行。' } : { kind: 'error', text: reply.message });
  };

  const header = (
    <div class="strava-routes-head">
      <h3 class="route-group">Strava 上的路线</h3>
      {connected && (
        <button type="button" {...whileOnline(load.state === 'loading')} onClick={() => void refreshStravaRoutes()}>
          刷新
        </button>
      )}
      <button type="button" onClick={() => (openDialog.value = 'strava')}>
        {connected ? 'Strava 设置' : status ? connectActionText(status) : '连接 Strava'}
      </button>
    </div>
  );

  if (!status) return header;
  if (!connected) {
    return (
      <>
        {header}
        <p class="route-note">
          {status.needsAuthorization
            ? 'Strava 授权已失效，重新授权后可导入你在 Strava 上的路线。'
            : '连接 Strava 后可导入你在 Strava 上的路线。'}
        </p>
      </>
    );
  }
  return (
    <>
      {header}
      {load.state === 'loading' && <p class="route-note">正在读取 Strava 路线…</p>}
      {load.state === 'failed' && (
        <p class="route-status is-error" role="alert">
          {load.message}
        </p>
      )}
      {result && (
        <p class={`route-status is-${result.kind}`} role={result.kind === 'error' ? 'alert' : 'status'}>
          {result.text}
        </p>
      )}
      {load.state === 'ready' && (
        <>
          {load.catalog.routes.length === 0 && <p class="route-note">Strava 上还没有骑行路线。</p>}
          <ul class="route-list" aria-label="Strava 上的路线">
            {load.catalog.routes.map((route) => {
              const imported = importedIds.has(importedRouteId(route.id));
              return (
                <li key={route.id} class="route-item strava-route-item">
                  <span class="route-text strava-route-text">
                    <span class="route-name">{route.name}</span>
                    <span class="route-meta">{describeRoute(route)}</span>
                  </span>
                  <button type="button" {...whileOnline(pending !== null)} onClick={() => void importRoute(route.id)}>
                    {pending === route.id ? '正在导入…' : imported ? '重新导入' : '导入'}
                  </button>
                </li>
              );
            })}
          </ul>
          <p class="route-note">列表更新于 {syncTimeText(load.catalog.syncedAt)}</p>
        </>
      )}
    </>
  );
}
