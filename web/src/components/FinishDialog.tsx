// Shown while an ended ride waits to be saved: save it (and queue it for
// Strava), keep it on this computer only, or throw it away.
import { useState } from 'preact/hooks';
import type { FinishChoice } from '../api/types';
import { clock } from '../cockpit/stages';
import { finishRecording, live, recording } from '../state/store';
import { Dialog } from './Dialog';

export function FinishDialog() {
  const status = recording.value;
  const [sending, setSending] = useState<FinishChoice | null>(null);
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  if (!status || status.state !== 'pending_save') return null;
  // Replay rides never go to Strava, nor does anything in a build without it;
  // there the one save keeps the ride here.
  const offersUpload = live.value?.nativeBle === true && live.value.features.strava;

  const finish = async (choice: FinishChoice) => {
    setSending(choice);
    await finishRecording(status.sessionId, choice);
    setSending(null);
    setConfirmDiscard(false);
  };

  return (
    <Dialog title="骑行已结束" class="finish-dialog">
      <p class="finish-summary">
        <span>
          时长 <b class="figure">{clock(status.activeSeconds)}</b>
        </span>
        <span>
          距离 <b class="figure">{(status.telemetry.totalDistanceKm ?? 0).toFixed(2)}</b> km
        </span>
        <span>
          均功率 <b class="figure">{status.summary.avgPower === null ? '--' : Math.round(status.summary.avgPower)}</b> W
        </span>
      </p>
      <div class="finish-choices">
        {offersUpload && (
          <button type="button" class="primary wide" disabled={sending !== null} onClick={() => void finish('upload')}>
            保存并上传到 Strava
          </button>
        )}
        <button
          type="button"
          class={`wide ${offersUpload ? '' : 'primary'}`}
          disabled={sending !== null}
          onClick={() => void finish('local')}
        >
          {offersUpload ? '仅保存本地' : '保存到本地'}
        </button>
        {confirmDiscard ? (
          <button type="button" class="danger wide" disabled={sending !== null} onClick={() => void finish('discard')}>
            确认丢弃？此次骑行的文件将被删除
          </button>
        ) : (
          <button type="button" class="wide" disabled={sending !== null} onClick={() => setConfirmDiscard(true)}>
            丢弃此次骑行
          </button>
        )}
      </div>
    </Dialog>
  );
}
