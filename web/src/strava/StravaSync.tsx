// The activity sync of the fitness trends: brings the rider's recent Strava
// rides in (the server reuses a recent sync unless asked to refresh) and has
// the trends computed again when new ones arrived; or the way to connect.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { AnalyticsSummary, StravaActivitySync } from '../api/types';
import { openingActivitySync, refreshStravaActivities } from '../state/strava';
import { whileOnline } from '../components/needsProgram';
import { openDialog } from '../state/ui';
import { activitySyncText, syncTimeText } from './strava';

type SyncState = { kind: 'idle' | 'busy' } | { kind: 'done'; text: string } | { kind: 'failed'; text: string };

export function StravaSync({ strava, onSynced }: { strava: AnalyticsSummary['strava']; onSynced: () => void }) {
  const [state, setState] = useState<SyncState>({ kind: 'idle' });
  const ready = strava.connected && strava.canReadActivities;

  /** The sync that opening started, until it ends or the rider's own replaces it. */
  const opening = useRef<AbortController | null>(null);

  const synced = (sync: StravaActivitySync, refresh: boolean) => {
    setState({ kind: 'done', text: activitySyncText(sync) });
    if (refresh || !sync.cached) onSynced();
  };

  const refresh = async () => {
    opening.current?.abort();
    setState({ kind: 'busy' });
    const reply = await refreshStravaActivities();
    if (reply.ok) synced(reply.value, true);
    else setState({ kind: 'failed', text: reply.message });
  };

  // Opening the trends brings in what Strava has new, at most every 15 minutes.
  useEffect(() => {
    if (!ready) return;
    const read = new AbortController();
    opening.current = read;
    setState({ kind: 'busy' });
    const tell = (failure: string | null) => {
      if (!read.signal.aborted) setState(failure === null ? { kind: 'busy' } : { kind: 'failed', text: failure });
    };
    void openingActivitySync(read.signal, tell).then((sync) => {
      if (sync !== null) synced(sync, false);
    });
    return () => read.abort();
  }, [ready]);

  if (!strava.connected) {
    return (
      <div class="strava-sync">
        <span class="dim">连接 Strava 后，Strava 上的骑行也计入体能趋势。</span>
        <button type="button" onClick={() => (openDialog.value = 'strava')}>
          连接 Strava
        </button>
      </div>
    );
  }
  if (!strava.canReadActivities) {
    return (
      <div class="strava-sync">
        <span class="dim">尚未授权读取 Strava 骑行活动。</span>
        <button type="button" onClick={() => (openDialog.value = 'strava')}>
          授权读取
        </button>
      </div>
    );
  }
  const line =
    state.kind === 'done' || state.kind === 'failed'
      ? state.text
      : strava.syncedAt === null
        ? '尚未同步 Strava 骑行'
        : `Strava 同步于 ${syncTimeText(strava.syncedAt)}`;
  return (
    <div class="strava-sync">
      <span class={state.kind === 'failed' ? 'form-error' : 'dim'} role={state.kind === 'failed' ? 'alert' : 'status'}>
        {line}
      </span>
      <button type="button" {...whileOnline(state.kind === 'busy')} onClick={() => void refresh()}>
        {state.kind === 'busy' ? '正在同步…' : '同步 Strava'}
      </button>
    </div>
  );
}
