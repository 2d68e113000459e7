// "本次记录": the state of the ride's recording, start, end and new session,
// how its upload to Strava stands, and the files of the ride in progress.
import type { RecorderStatus, RecordingState } from '../api/types';
import { links } from '../api/client';
import { clock } from '../cockpit/stages';
import { uploadStateText } from '../strava/strava';
import { endRecording, newRecording, recording, startRecording } from '../state/store';
import { Icon } from './Icon';

const STATE_LABELS: Record<RecordingState, string> = {
  idle: '未开始',
  recording: '记录中',
  paused: '已暂停',
  failed: '无法写入记录',
  pending_save: '待保存',
  finished: '已保存',
};

function stateLabel(status: RecorderStatus): string {
  if (status.state === 'idle' && status.armed) return '等待踩踏';
  return STATE_LABELS[status.state] ?? status.state;
}

export function RecordingMenu() {
  const status = recording.value;
  if (!status) return null;
  const open = status.state === 'recording' || status.state === 'paused' || status.armed;
  const distance = status.telemetry.totalDistanceKm;
  const upload = status.stravaUpload;
  return (
    <section class="recording-menu" aria-label="本次记录">
      <header class="panel-head">
        <h3>本次记录</h3>
        <span
          class={`rec-state rec-${status.state}`}
          data-testid="recording-state"
          role={status.state === 'failed' ? 'alert' : undefined}
        >
          {status.state === 'recording' && <Icon name="record" size={12} />}
          {stateLabel(status)}
        </span>
      </header>
      <div class="rec-figures">
        <span>
          <span class="dim">时长 </span>
          <span class="figure">{clock(status.activeSeconds)}</span>
        </span>
        <span>
          <span class="dim">距离 </span>
          <span class="figure">{distance === null ? '--' : distance.toFixed(2)}</span> km
        </span>
        <span>
          <span class="dim">均功率 </span>
          <span class="figure">{status.summary.avgPower === null ? '--' : Math.round(status.summary.avgPower)}</span> W
        </span>
      </div>
      {upload && (
        <p class="rec-upload" title={upload.message ?? undefined}>
          <span class="dim">上传状态 </span>
          <span class={`upload-state upload-${upload.state}`} data-testid="strava-upload-state">
            {uploadStateText(upload.state)}
          </span>
          {upload.needsAuthorization && <span class="dim"> · 需要重新授权</span>}
        </p>
      )}
      <div class="button-row">
        {status.state === 'idle' && !status.armed && (
          <button type="button" onClick={() => void startRecording(status.sessionId)}>
            开始记录
          </button>
        )}
        {open && (
          <button type="button" onClick={() => void endRecording(status.sessionId)}>
            结束骑行
          </button>
        )}
        {status.state === 'finished' && (
          <button type="button" onClick={() => void newRecording()}>
            新建记录
          </button>
        )}
      </div>
      {status.hasData && (
        <nav class="rec-links" aria-label="本次记录文件">
          <a href={links.liveGpx} download>
            GPX
          </a>
          <a href={links.liveFit} download>
            FIT
          </a>
          <a href={links.download(status.csvFile)} download>
            CSV
          </a>
          <a href={links.download(status.jsonlFile)} download>
            JSONL
          </a>
        </nav>
      )}
    </section>
  );
}
