// Shown while an ended ride waits to be saved: save it (and queue it for
// Strava when the connection can take it), keep it on this computer only, or
// throw it away. A refusal stays beside the choices until the next one, and
// belongs to its ride: the next ride's dialog opens without it.
import { useEffect, useState } from 'preact/hooks';
import type { FinishChoice } from '../api/types';
import { saveOffer } from '../cockpit/ride_flow';
import { clock } from '../cockpit/stages';
import { rideEndWords } from '../cockpit/workout_story';
import { finishRecording, live, recording, workout } from '../state/store';
import { readStravaStatus, stravaStatus } from '../state/strava';
import { Dialog } from './Dialog';
import { whileOnline } from './needsProgram';
import { RIDE_START_ID } from './WorkoutPanel';

export function FinishDialog() {
  const status = recording.value;
  const [sending, setSending] = useState<FinishChoice | null>(null);
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const [error, setError] = useState<{ sessionId: string; text: string } | null>(null);
  const [stravaUnreadable, setStravaUnreadable] = useState(false);
  const pending = status?.state === 'pending_save';
  // Replay rides never go to Strava, nor does anything in a build without it.
  const uploadOffered = live.value?.nativeBle === true && live.value.features.strava;
  useEffect(() => {
    if (!pending || !uploadOffered) return;
    const read = new AbortController();
    void readStravaStatus(read.signal, (failure) => setStravaUnreadable(failure !== null));
    return () => read.abort();
  }, [pending, uploadOffered, status?.sessionId]);
  if (!status || !pending) return null;

  const offer = saveOffer(uploadOffered, stravaUnreadable ? null : stravaStatus.value, stravaUnreadable);
  // The server names the parked ride on offer that a previous run left, until it is saved or thrown away.
  const first = live.value?.interruptedRide;
  const restored = first?.parked === true && !first.waiting;
  const ended = rideEndWords(workout.value);
  const blocked = sending !== null;
  const finish = async (choice: FinishChoice) => {
    setSending(choice);
    setError(null);
    const failure = await finishRecording(status.sessionId, choice);
    setError(failure === null ? null : { sessionId: status.sessionId, text: failure });
    setSending(null);
    setConfirmDiscard(false);
  };
  const uploadButton = uploadOffered && (
    <button
      type="button"
      class={`wide${offer.primary === 'upload' ? ' primary' : ''}`}
      data-autofocus={offer.primary === 'upload' ? '' : undefined}
      aria-describedby={offer.uploadBlocked ? 'finish-upload-blocked' : undefined}
      {...whileOnline(blocked || offer.primary !== 'upload')}
      onClick={() => void finish('upload')}
    >
      保存并上传到 Strava
    </button>
  );

  return (
    <Dialog title="骑行已结束" class="finish-dialog" returnTo={() => document.getElementById(RIDE_START_ID)}>
      {restored && (
        <p class="finish-restored" role="status">
          程序重启前的这次骑行已保留，请选择保存方式。
        </p>
      )}
      {!restored && ended && (
        <p class="finish-ended" data-testid="finish-ended">
          {ended}
        </p>
      )}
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
        {offer.primary === 'upload' && uploadButton}
        <button
          type="button"
          class={`wide${offer.primary === 'local' ? ' primary' : ''}`}
          data-autofocus={offer.primary === 'local' ? '' : undefined}
          {...whileOnline(blocked)}
          onClick={() => void finish('local')}
        >
          {uploadOffered ? '仅保存本地' : '保存到本地'}
        </button>
        {offer.primary === 'local' && uploadButton}
        {offer.uploadBlocked && (
          <p class="finish-blocked dim" id="finish-upload-blocked">
            {offer.uploadBlocked}
          </p>
        )}
        {confirmDiscard ? (
          <button type="button" class="danger wide" {...whileOnline(blocked)} onClick={() => void finish('discard')}>
            确认丢弃？此次骑行的文件将被删除
          </button>
        ) : (
          <button type="button" class="wide" {...whileOnline(blocked)} onClick={() => setConfirmDiscard(true)}>
            丢弃此次骑行
          </button>
        )}
      </div>
      {error?.sessionId === status.sessionId && (
        <p class="form-error" role="alert">
          {error.text}
        </p>
      )}
    </Dialog>
  );
}
