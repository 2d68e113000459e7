// The live metrics panel: figures a rider reads at a glance from the saddle.
import {
  balance,
  cadenceBand,
  heartBand,
  heartPercent,
  linkDownWords,
  powerBand,
  shownPower,
  torqueNm,
  wattsPerKg,
  type Band,
} from '../cockpit/figures';
import { bluetoothMessage } from '../api/ble_errors';
import { defaultsFiguresText } from '../api/file_errors';
import { SLOT_NAMES, type InterruptedRide, type SlotName } from '../api/types';
import { rideIsOpen } from '../cockpit/ride_flow';
import { clock, stageRemaining } from '../cockpit/stages';
import { trainerGone, workoutOutcome } from '../cockpit/workout_story';
import { compactPanel, powerMode } from '../state/settings';
import {
  canManageBle,
  interrupted,
  live,
  offlineReason,
  profile,
  profileUnreadable,
  recording,
  slotLabel,
  slotStatus,
  trainerCanControl,
  workout,
  workoutCommand,
} from '../state/store';
import { online } from '../state/reads';
import { openBluetooth } from '../state/ui';

function BandTag({ band }: { band: Band | null }) {
  if (!band) return <span class="band band-none">--</span>;
  return (
    <span class={`band band-${band.zone.toLowerCase()}`}>
      {band.zone} {band.label}
    </span>
  );
}

/**
 * Beside figures worked out from the profile (`what` names them) while its
 * file cannot be read: they come from the defaults, not from the rider's
 * values, long after the notice that said so was closed.
 */
function DefaultsMark({ what }: { what: string }) {
  const unreadable = profileUnreadable.value;
  if (!unreadable) return null;
  const story = defaultsFiguresText(what, unreadable);
  return (
    <span class="defaults-mark" role="note" title={story} aria-label={story} data-testid="defaults-mark">
      默认值
    </span>
  );
}

const show = (value: number | null | undefined, digits = 0) =>
  value === null || value === undefined || !Number.isFinite(value) ? '--' : value.toFixed(digits);

interface Hint {
  text: string;
  /** The library's own text behind the hint, for its tooltip. */
  raw?: string | null;
  /** What pressing the hint does: open a device slot, or show the training panel on a small screen. */
  action: { slot: SlotName } | { panel: 'route' } | null;
  /** The program is away: the hint heads the figures beside the badge that says they are stale. */
  away?: boolean;
}

/** The remembered devices that are not connected now, in slot order; the trainer always counts. */
function slotsToConnect(): SlotName[] {
  const remembered = live.value?.rememberedSlots ?? [];
  return SLOT_NAMES.filter((slot) => slot === 'trainer' || remembered.includes(slot)).filter((slot) => {
    const state = slotStatus(slot)?.state;
    return !state || state === 'idle';
  });
}

/** What the rider should do before the figures can mean anything, or before the ride counts. */
function deviceHint(): Hint | null {
  if (online.value === false) return { text: '与 Torvi 的连接已断开，正在重试…', action: null, away: true };
  const doc = live.value;
  if (!doc) return null;
  if (!canManageBle.value) return null;
  const trainer = slotStatus('trainer');
  const missing = slotsToConnect();
  const connectHint = (): Hint => ({
    text: `未连接${missing.map(slotLabel).join('、')} · 点此连接`,
    action: { slot: missing[0] },
  });
  if (missing[0] === 'trainer') return connectHint();
  if (trainer?.state === 'failed') {
    const message = bluetoothMessage(trainer.detail);
    return { text: `骑行台连接失败 · ${message.text}`, raw: message.raw, action: { slot: 'trainer' } };
  }
  if (trainer && trainer.state !== 'ready') {
    const message = bluetoothMessage(trainer.detail || '正在连接骑行台');
    return { text: `骑行台：${message.text}`, raw: message.raw, action: { slot: 'trainer' } };
  }
  if (missing.length > 0) return connectHint();
  if (!doc.live.powerFresh) return { text: '等待功率数据 · 开始踩踏', action: null };
  const status = doc.recording;
  if (trainerCanControl.value && status.state === 'idle' && !rideIsOpen(status) && !workout.value?.busy) {
    return { text: '尚未记录 · 请在训练面板中按开始', action: { panel: 'route' } };
  }
  return null;
}

function HintLine({ hint }: { hint: Hint }) {
  const action = hint.action;
  const title = hint.raw ?? undefined;
  if (!action)
    return (
      <p class={`hint${hint.away ? ' is-away' : ''}`} title={title}>
        {hint.text}
      </p>
    );
  const press = () => ('slot' in action ? openBluetooth(action.slot) : (compactPanel.value = action.panel));
  return (
    <button type="button" class="hint" title={title} onClick={press}>
      {hint.text}
    </button>
  );
}

/** The release retry, pressable only while the trainer is there to take it. */
function ReleaseRetry() {
  const blocked =
    offlineReason.value ?? (slotStatus('trainer')?.state === 'ready' ? null : '请先在蓝牙设备中重新连接骑行台');
  return (
    <div>
      <button
        type="button"
        class="danger wide"
        disabled={blocked !== null}
        aria-describedby={blocked ? 'release-retry-blocked' : undefined}
        onClick={() => void workoutCommand({ action: 'stop' })}
      >
        重试释放阻力
      </button>
      {blocked && (
        <p class="dim blocked-reason" id="release-retry-blocked">
          {blocked}
        </p>
      )}
    </div>
  );
}

/** The line that leads a small screen to the notes on the previous runs' rides. */
function interruptedHint(rides: readonly InterruptedRide[]): string {
  if (rides.length > 1) return `程序重启前的 ${rides.length} 次骑行 · 点此查看`;
  const [ride] = rides;
  if (ride.unreadableFile !== null) return '程序重启前的骑行无法读取 · 点此查看';
  return ride.waiting ? '程序重启前的骑行尚未保存 · 点此查看' : '程序重启前的骑行已保存在本机 · 点此查看';
}

export function Cockpit() {
  const doc = live.value;
  const readings = doc?.live ?? null;
  const p = profile.value;
  const power = shownPower(readings, powerMode.value);
  const heart = readings?.heartFresh ? readings.heartRate : null;
  // The top bar's chip says it in colour, and a phone shows no chips: the figure says it in words.
  const heartLink = online.value === false ? null : linkDownWords(slotLabel('heart'), slotStatus('heart')?.state);
  const cadence = readings?.cadence ?? null;
  const torque = torqueNm(readings);
  const split = balance(readings, recording.value?.summary ?? null);
  const speed = recording.value?.telemetry.speedKmh ?? null;
  const w = workout.value;
  const hint = deviceHint();
  const gone = trainerGone(w, slotStatus('trainer'));
  const outcome = w?.busy ? null : workoutOutcome(w);
  const ride = recording.value;
  const stale = online.value === false;

  return (
    <section class={`hud-panel cockpit${stale ? ' is-stale' : ''}`} aria-label="实时数据">
      {stale && (
        <p class="stale-badge" role="status" data-testid="stale-badge">
          离线 · 数据未更新
        </p>
      )}
      <div class="metric metric-power">
        <div class="metric-head">
          <span>功率</span>
          <span class="dim">{powerMode.value === 'avg3' ? '3 秒均值' : '瞬时'}</span>
        </div>
        <div class="metric-value">
          <span class="figure figure-xl" data-testid="power">
            {show(power)}
          </span>
          <span class="unit">W</span>
        </div>
        <div class="metric-foot">
          <span class="figure">{wattsPerKg(power, p.weight) ?? '--'}</span>
          <span class="unit">W/kg</span>
          {power !== null && <DefaultsMark what="功体比与功率区间" />}
          <BandTag band={powerBand(power, p.ftp)} />
        </div>
      </div>

      {w && w.target !== null && w.busy && (
        <div class="metric metric-target">
          <span>目标</span>
          <span class="figure figure-m">{w.mode === 'slope' ? `${show(w.target, 1)} %` : `${show(w.target)} W`}</span>
        </div>
      )}
      {/* The stage and its countdown beside the figures, where the training panel is not in view. */}
      {w?.busy && w.mode === 'erg' && (
        <div class="cockpit-stage compact-only" data-testid="cockpit-stage">
          <span>{w.stageName || w.workoutName}</span>
          <span class="figure figure-m">{clock(stageRemaining(w) ?? w.elapsed)}</span>
        </div>
      )}

      <div class="metric-grid">
        <div class="metric metric-heart">
          <div class="metric-head">
            <span>心率</span>
            {heart !== null && (
              <span class="dim">
                <DefaultsMark what="最大心率百分比与心率区间" /> {heartPercent(heart, p.maxHr)}%
              </span>
            )}
          </div>
          <div class="metric-value">
            <span class="figure figure-l" data-testid="heart-rate">
              {show(heart)}
            </span>
            <span class="unit">bpm</span>
          </div>
          {heartLink ? (
            <span class="band band-link" data-testid="heart-link">
              {heartLink}
            </span>
          ) : (
            <BandTag band={heartBand(heart, p.maxHr)} />
          )}
        </div>
        <div class="metric metric-cadence">
          <div class="metric-head">
            <span>踏频</span>
          </div>
          <div class="metric-value">
            <span class="figure figure-l" data-testid="cadence">
              {show(cadence)}
            </span>
            <span class="unit">rpm</span>
          </div>
          <BandTag band={cadenceBand(cadence)} />
        </div>
        <div class="metric metric-torque">
          <div class="metric-head">扭矩</div>
          <div class="metric-value">
            <span class="figure figure-m">{show(torque, 1)}</span>
            <span class="unit">N·m</span>
          </div>
        </div>
        <div class="metric metric-balance">
          <div class="metric-head">左右平衡</div>
          <div class="metric-value">
            <span class="figure figure-m">{split ? `${split.left} / ${split.right}` : '--'}</span>
          </div>
        </div>
        <div class="metric metric-speed">
          <div class="metric-head">速度</div>
          <div class="metric-value">
            <span class="figure figure-m" data-testid="speed">
              {show(speed, 1)}
            </span>
            <span class="unit">km/h</span>
          </div>
        </div>
        <div class="metric metric-elapsed compact-only">
          <div class="metric-head">时长</div>
          <div class="metric-value">
            <span class="figure figure-m" data-testid="cockpit-elapsed">
              {ride ? clock(ride.activeSeconds) : '--:--'}
            </span>
          </div>
        </div>
        <div class="metric metric-distance compact-only">
          <div class="metric-head">距离</div>
          <div class="metric-value">
            <span class="figure figure-m" data-testid="cockpit-distance">
              {show(ride?.telemetry.totalDistanceKm, 2)}
            </span>
            <span class="unit">km</span>
          </div>
        </div>
      </div>

      {gone ? (
        <p class="trainer-gone" role="status" data-testid="trainer-gone">
          <b>骑行台连接中断 · 正在自动重连</b>
          <span>重连后会先释放阻力，训练随之停止；这次骑行不会结束。</span>
        </p>
      ) : (
        w?.state === 'release-unconfirmed' && <ReleaseRetry />
      )}
      {/* On a small screen the figures say as well as the training panel why the workout ended. */}
      {outcome && !gone && (
        <p class="workout-outcome compact-only" role="status" data-testid="cockpit-outcome">
          {outcome}
        </p>
      )}
      {hint && !gone && <HintLine hint={hint} />}
      {/* On a small screen the note itself sits in the training panel. */}
      {interrupted.value.length > 0 && (
        <button type="button" class="hint interrupted-hint compact-only" onClick={() => (compactPanel.value = 'route')}>
          {interruptedHint(interrupted.value)}
        </button>
      )}
    </section>
  );
}
