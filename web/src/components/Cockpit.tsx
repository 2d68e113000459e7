// The live metrics panel: figures a rider reads at a glance from the saddle.
import {
  balance,
  cadenceBand,
  heartBand,
  heartPercent,
  powerBand,
  shownPower,
  torqueNm,
  wattsPerKg,
  type Band,
} from '../cockpit/figures';
import { powerMode } from '../state/settings';
import { canManageBle, live, online, profile, recording, slotStatus, workout, workoutCommand } from '../state/store';
import { openBluetooth } from '../state/ui';

function BandTag({ band }: { band: Band | null }) {
  if (!band) return <span class="band band-none">--</span>;
  return (
    <span class={`band band-${band.zone.toLowerCase()}`}>
      {band.zone} {band.label}
    </span>
  );
}

const show = (value: number | null | undefined, digits = 0) =>
  value === null || value === undefined || !Number.isFinite(value) ? '--' : value.toFixed(digits);

/** What the rider should do before the figures can mean anything. */
function deviceHint(): { text: string; slot: 'trainer' | 'heart' | null } | null {
  if (online.value === false) return { text: '与 Torvi 的连接已断开，正在重试…', slot: null };
  const doc = live.value;
  if (!doc) return null;
  if (!canManageBle.value) return null;
  const trainer = slotStatus('trainer');
  if (!trainer || trainer.state === 'idle') return { text: '未连接骑行台 · 点此连接', slot: 'trainer' };
  if (trainer.state === 'failed') return { text: `骑行台连接失败${trainer.detail ? ` · ${trainer.detail}` : ''}`, slot: 'trainer' };
  if (trainer.state !== 'ready') return { text: trainer.detail || '正在连接骑行台', slot: 'trainer' };
  if (!doc.live.powerFresh) return { text: '等待功率数据 · 开始踩踏', slot: null };
  return null;
}

export function Cockpit() {
  const doc = live.value;
  const readings = doc?.live ?? null;
  const p = profile.value;
  const power = shownPower(readings, powerMode.value);
  const heart = readings?.heartFresh ? readings.heartRate : null;
  const cadence = readings?.cadence ?? null;
  const torque = torqueNm(readings);
  const split = balance(readings, recording.value?.summary ?? null);
  const speed = recording.value?.telemetry.speedKmh ?? null;
  const w = workout.value;
  const hint = deviceHint();

  return (
    <section class="hud-panel cockpit" aria-label="实时数据">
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
          <BandTag band={powerBand(power, p.ftp)} />
        </div>
      </div>

      {w && w.target !== null && w.busy && (
        <div class="metric metric-target">
          <span>目标</span>
          <span class="figure figure-m">{w.mode === 'slope' ? `${show(w.target, 1)} %` : `${show(w.target)} W`}</span>
        </div>
      )}

      <div class="metric-grid">
        <div class="metric metric-heart">
          <div class="metric-head">
            <span>心率</span>
            <span class="dim">{heart === null ? '' : `${heartPercent(heart, p.maxHr)}%`}</span>
          </div>
          <div class="metric-value">
            <span class="figure figure-l" data-testid="heart-rate">
              {show(heart)}
            </span>
            <span class="unit">bpm</span>
          </div>
          <BandTag band={heartBand(heart, p.maxHr)} />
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
        <div class="metric">
          <div class="metric-head">扭矩</div>
          <div class="metric-value">
            <span class="figure figure-m">{show(torque, 1)}</span>
            <span class="unit">N·m</span>
          </div>
        </div>
        <div class="metric">
          <div class="metric-head">左右平衡</div>
          <div class="metric-value">
            <span class="figure figure-m">{split ? `${split.left} / ${split.right}` : '--'}</span>
          </div>
        </div>
        <div class="metric">
          <div class="metric-head">速度</div>
          <div class="metric-value">
            <span class="figure figure-m">{show(speed, 1)}</span>
            <span class="unit">km/h</span>
          </div>
        </div>
      </div>

      {w?.state === 'release-unconfirmed' && (
        <button type="button" class="danger wide" onClick={() => void workoutCommand({ action: 'stop' })}>
          重试释放阻力
        </button>
      )}
      {hint &&
        (hint.slot ? (
          <button type="button" class="hint" onClick={() => openBluetooth(hint.slot!)}>
            {hint.text}
          </button>
        ) : (
          <p class="hint">{hint.text}</p>
        ))}
    </section>
  );
}
