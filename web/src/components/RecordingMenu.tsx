// "本次记录": the state of the ride's recording, start, end and new session,
// how its upload to Strava stands, the files of the ride in progress; and
// the note on what became of a ride the program was stopped in the middle of.
import type { ComponentChildren } from 'preact';
import type { InterruptedRide, RecorderStatus, RecordingState } from '../api/types';
import { links } from '../api/client';
import { canEndRide, rideIsOpen } from '../cockpit/ride_flow';
import { clock } from '../cockpit/stages';
import { uploadStateText } from '../strava/strava';
import {
  dismissInterrupted,
  endRecording,
  interrupted,
  newRecording,
  offlineReason,
  recording,
  startRecording,
  workout,
} from '../state/store';
import { online } from '../state/reads';
import { interruptedRideKey } from '../state/storage';
import { openDialog } from '../state/ui';
import { Icon } from './Icon';
import { fileLink, whileOnline } from './needsProgram';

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

/** "06:35" of a Unix ms time, in local time. */
function timeOfDay(unixMs: number): string {
  const d = new Date(unixMs);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

/** "06:35 开始、" of a ride that has a first second, else nothing. */
const startedText = (ride: InterruptedRide) => (ride.startedAt === null ? '' : `${timeOfDay(ride.startedAt)} 开始、`);

/** What became of one ride of the program's previous runs. */
function RideNote({ ride }: { ride: InterruptedRide }) {
  let text: ComponentChildren;
  let review = false;
  if (ride.unreadableFile !== null) {
    const file = <span class="file-name">{ride.unreadableFile}</span>;
    text = ride.waiting ? (
      <>
        程序重启前结束的骑行尚未保存，它的文件 {file}{' '}
        无法读取。请让运行本程序的用户可以读取它（例如把它的所有者改回这个用户），重新启动程序后即可保存。
      </>
    ) : (
      <>程序重启前的骑行无法读取，无法在此查看或保存：文件 {file} 仍保留在本机。</>
    );
  } else if (ride.waiting) {
    text = `程序重启前结束的另一次骑行（${startedText(ride)}时长 ${clock(ride.activeSeconds)}）尚未保存：保存或放弃当前这次后，接着就可以保存它。`;
  } else {
    review = true;
    text = `程序重启前进行中的骑行（${startedText(ride)}时长 ${clock(ride.activeSeconds)}）已保存在本机，可在「骑行分析」中查看并导出 GPX、FIT。`;
  }
  return (
    <div class="rec-interrupted" role="status" data-testid="interrupted-ride">
      <p>{text}</p>
      <div class="button-row">
        {review && (
          <button type="button" onClick={() => (openDialog.value = 'analytics')}>
            查看
          </button>
        )}
        <button type="button" onClick={() => dismissInterrupted(ride)}>
          知道了
        </button>
      </div>
    </div>
  );
}

/**
 * What became of the rides the program's previous runs left open or parked:
 * their files stayed on this computer. The parked ride on offer waits in the
 * finish dialog instead. The notes head the training panel, above the fold
 * of a short screen.
 */
export function InterruptedNote() {
  const rides = interrupted.value;
  if (rides.length === 0) return null;
  return (
    <>
      {rides.map((ride) => (
        <RideNote key={interruptedRideKey(ride)} ride={ride} />
      ))}
    </>
  );
}

export function RecordingMenu() {
  const status = recording.value;
  if (!status) return null;
  const open = rideIsOpen(status);
  const distance = status.telemetry.totalDistanceKm;
  const upload = status.stravaUpload;
  const stale = online.value === false;
  return (
    <section class={`recording-menu${stale ? ' is-stale' : ''}`} aria-label="本次记录">
      <header class="panel-head">
        <h3>本次记录</h3>
        <span
          class={`rec-state rec-${status.state}`}
          data-testid="recording-state"
          role={status.state === 'failed' ? 'alert' : undefined}
        >
          {status.state === 'recording' && !stale && <Icon name="record" size={12} />}
          {stateLabel(status)}
          {stale && ' · 未更新'}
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
      {status.state === 'finished' && <p class="rec-next dim">这次骑行已保存。开始训练时会自动新建记录。</p>}
      {open && !canEndRide(status, workout.value) && (
        <p class="rec-next dim" data-testid="end-ride-hint">
          {!workout.value?.busy
            ? '骑行台释放阻力后即可结束骑行'
            : workout.value.mode === 'slope'
              ? '坡度模拟进行中 · 停止后即可结束骑行'
              : '训练进行中 · 停止训练后即可结束骑行'}
        </p>
      )}
      <div class="button-row">
        {status.state === 'idle' && !status.armed && (
          <button type="button" {...whileOnline()} onClick={() => void startRecording(status.sessionId)}>
            开始记录
          </button>
        )}
        {canEndRide(status, workout.value) && (
          <button type="button" {...whileOnline()} onClick={() => void endRecording(status.sessionId)}>
            结束骑行
          </button>
        )}
        {status.state === 'finished' && (
          <button type="button" {...whileOnline()} onClick={() => void newRecording()}>
            新建记录
          </button>
        )}
      </div>
      {offlineReason.value && (
        <p class="rec-next dim" data-testid="recording-offline">
          {offlineReason.value}
        </p>
      )}
      {status.hasData && (
        <nav class="rec-links" aria-label="本次记录文件">
          <a {...fileLink(links.liveGpx)}>GPX</a>
          <a {...fileLink(links.liveFit)}>FIT</a>
          <a {...fileLink(links.download(status.csvFile))}>CSV</a>
          <a {...fileLink(links.download(status.jsonlFile))}>JSONL</a>
        </nav>
      )}
    </section>
  );
}
