// The activity sync of the fitness trends: brings the rider's recent Strava
// rides in (the server reuses a recent sync unless asked to refresh) and has
// the trends computed again when new ones arrived; or the way to connect.
import { useEffect, useState } from 'preact/hooks';
import type { AnalyticsSummary } from '../api/types';
import { syncStravaActivities } from '../state/strava';
import { whileOnline } from '../components/needsProgram';
import { openDialog } from '../state/ui';
import { activitySyncText, syncTimeText } from './strava';

type SyncState = { kind: 'idle' | 'busy' } | { kind: 'done'; text: string } | { kind: 'failed'; text: string };

export function StravaSync({ strava, onSynced }: { strava: AnalyticsSummary['strava']; onSynced: () => void }) {
  const [state, setState] = useState<SyncState>({ kind: 'idle' });
  const ready = strava.connected && strava.canReadActivities;

  const sync = async (refresh: boolean) => {
    setState({ kind: 'busy' });
    const reply = await syncStravaActivities(refresh);
    if (!reply.ok) {
      // A program without the activity sync answers a bare 404.
      setState({ kind: 'failed', text: reply.status === 404 ? 'Strava 活动同步暂不可用。' : reply.message });
      return;
    }
    setState({ kind: 'done', text: activitySyncText(reply.value) });
    if (refresh || !reply.value.cached) onSynced();
  };

  // Opening the trends brings in what Strava has new, at most every 15 minutes.
  useEffect(() => {
    if (ready) void sync(false);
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
      <button type="button" {...whileOnline(state.kind === 'busy')} onClick={() => void sync(true)}>
        {state.kind === 'busy' ? '正在同步…' : '同步 Strava'}
      </button>
    </div>
  );
}
