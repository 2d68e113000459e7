// The route and training panel: the workout picker and start while nothing
// runs; the current and next stage with a countdown and the controls while a
// workout runs (a stop asks once, as it ends the recorded ride; ERG and slope
// switch without ending it); in slope mode where the ride will end and the
// workout held meanwhile; how a workout that ended by itself ended; the slope
// difficulty for slope rides. Offline every control that needs the server is
// disabled and says why.
import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';
import type { WorkoutEntry, WorkoutMode, WorkoutSnapshot } from '../api/types';
import { SLOPE_DIFFICULTY_STEPS, workoutStateFailed, workoutStateLabel } from '../cockpit/figures';
import {
  clock,
  isFreeErg,
  matchesSearch,
  nextStage,
  stageRemaining,
  stageTargetText,
  stageView,
} from '../cockpit/stages';
import {
  heldWorkout,
  kmText,
  rideEndAheadKm,
  SLOPE_SWITCH_WARNING_S,
  slopeSwitchEnd,
  trainerGone,
  workoutOutcome,
} from '../cockpit/workout_story';
import { workoutMode } from '../state/settings';
import {
  activeRoute,
  live,
  offlineReason,
  profile,
  recording,
  selectWorkout,
  setSlopeDifficulty,
  slopeDifficulty,
  slotStatus,
  startWorkout,
  trainerCanControl,
  workout,
  workoutCommand,
  workoutList,
} from '../state/store';
import { useDialogFocus, useKeptFocus } from './Dialog';
import { Icon } from './Icon';
import { whileOnline } from './needsProgram';
import { Segmented, type SegmentedOption } from './Segmented';

function SlopeDifficulty() {
  const [busy, setBusy] = useState(false);
  return (
    <label class="field-inline">
      <span>坡度难度</span>
      <select
        value={String(slopeDifficulty.value)}
        {...whileOnline(busy)}
        onChange={async (event) => {
          const select = event.target as HTMLSelectElement;
          setBusy(true);
          // Counts only once the server has echoed it; otherwise show what holds.
          if (!(await setSlopeDifficulty(Number(select.value)))) select.value = String(slopeDifficulty.value);
          setBusy(false);
        }}
      >
        {SLOPE_DIFFICULTY_STEPS.map((step) => (
          <option key={step} value={step}>
            {step}%
          </option>
        ))}
      </select>
    </label>
  );
}

/** The start of the next ride: where the focus goes once a ride has been saved. */
export const RIDE_START_ID = 'ride-start';
/** ■, in both modes: where the focus goes once a workout has started. */
const RIDE_STOP_ID = 'ride-stop';

const MODE_CHOICES: SegmentedOption<WorkoutMode>[] = [
  { value: 'erg', label: 'ERG 课表' },
  { value: 'slope', label: '坡度模拟' },
];

function ModeSwitch({
  mode,
  onChange,
  disabled = false,
}: {
  mode: WorkoutMode;
  onChange: (mode: WorkoutMode) => void;
  disabled?: boolean;
}) {
  return <Segmented options={MODE_CHOICES} value={mode} onChange={onChange} label="骑行模式" disabled={disabled} />;
}

/** The keys that move the focus along the workout list, to the next, the previous, the first or the last. */
const LIST_KEYS: Record<string, (index: number, count: number) => number> = {
  ArrowDown: (index, count) => Math.min(index + 1, count - 1),
  ArrowUp: (index) => Math.max(index - 1, 0),
  Home: () => 0,
  End: (_index, count) => count - 1,
};

// One stop of the Tab key, on the chosen workout (or the first shown): the
// arrow keys move along the list and Enter chooses, so that the start
// button is a few keys away, not one per workout.
function WorkoutPicker({ entries, activeId }: { entries: WorkoutEntry[]; activeId: string }) {
  const [query, setQuery] = useState('');
  const shown = entries.filter((entry) => matchesSearch(entry, query));
  const stop = shown.some((entry) => entry.id === activeId) ? activeId : shown[0]?.id;
  const onKeyDown = (event: KeyboardEvent) => {
    const move = LIST_KEYS[event.key];
    if (!move) return;
    const options = [...(event.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role="option"]')];
    const index = options.indexOf(document.activeElement as HTMLElement);
    if (index < 0) return;
    event.preventDefault();
    options[move(index, options.length)].focus();
  };
  return (
    <div class="workout-picker">
      <input
        type="search"
        placeholder="搜索课表"
        value={query}
        onInput={(event) => setQuery((event.target as HTMLInputElement).value)}
      />
      <ul class="workout-list" role="listbox" aria-label="课表" onKeyDown={onKeyDown}>
        {shown.map((entry) => (
          <li key={entry.id}>
            <button
              type="button"
              role="option"
              aria-selected={entry.id === activeId}
              class={entry.id === activeId ? 'is-on' : ''}
              tabIndex={entry.id === stop ? 0 : -1}
              {...whileOnline()}
              onClick={() => entry.id !== activeId && void selectWorkout(entry.id)}
            >
              <span>{entry.name}</span>
              <span class="dim">{entry.duration > 0 ? clock(entry.duration) : '不限时'}</span>
            </button>
          </li>
        ))}
        {shown.length === 0 && <li class="dim">没有匹配的课表</li>}
      </ul>
    </div>
  );
}

function StageCard({ snapshot, entry }: { snapshot: WorkoutSnapshot; entry: WorkoutEntry | undefined }) {
  const ftp = profile.value.ftp;
  const block = entry?.blocks[snapshot.stage];
  const current = block ? stageView(block, ftp, snapshot.biasPct ?? 100) : null;
  const next = nextStage(entry, snapshot, ftp);
  const remaining = stageRemaining(snapshot);
  return (
    <div class="stages">
      <div class="stage-now">
        <div class="dim">当前阶段</div>
        <div class="stage-name">{snapshot.stageName || current?.name || snapshot.workoutName}</div>
        <div class="stage-figures">
          <span class="figure figure-l" data-testid="countdown">
            {isFreeErg(entry) ? clock(snapshot.elapsed) : clock(remaining)}
          </span>
          {snapshot.target !== null && (
            <span class="figure figure-m target" data-testid="target">
              {Math.round(snapshot.target)} W
            </span>
          )}
        </div>
      </div>
      {next && (
        <div class="stage-next">
          <span class="dim">下一阶段</span>
          <span>{next.name}</span>
          <span class="dim">
            {stageTargetText(next)} · {clock(next.seconds)}
          </span>
        </div>
      )}
    </div>
  );
}

/**
 * Slope mode in a workout: where the ride will end by itself (the lap end the
 * switch set), and the workout waiting for the switch back to ERG.
 */
function SlopeCard({
  snapshot,
  entry,
  backToErg,
}: {
  snapshot: WorkoutSnapshot;
  entry: WorkoutEntry | undefined;
  /** Switches back to ERG, which goes on with the held workout; null while it cannot. */
  backToErg: (() => void) | null;
}) {
  const ahead = rideEndAheadKm(recording.value, activeRoute.value?.distanceKm ?? null);
  const held = heldWorkout(snapshot, entry);
  return (
    <div class="slope-card">
      <div class="stage-now">
        <div class="dim">当前坡度</div>
        <span class="figure figure-l">
          {snapshot.appliedGradePct === null ? '--' : `${snapshot.appliedGradePct.toFixed(1)}%`}
        </span>
      </div>
      {ahead !== null && (
        <p class="ride-end-ahead" data-testid="ride-end-ahead">
          {recording.value?.telemetry.repeatsRoute ? '本圈终点' : '路线终点'}结束骑行 · 还有{' '}
          <b class="figure">{kmText(ahead)}</b>
        </p>
      )}
      {held && (
        <div class="held-workout" data-testid="held-workout">
          <div>
            <span class="dim">课表暂停保留 </span>
            {held.workoutName}
          </div>
          <div>
            {held.stageName}
            {held.stageLeft !== null && (
              <>
                {' '}
                · 阶段剩余 <b class="figure">{clock(held.stageLeft)}</b>
              </>
            )}
            {held.workoutLeft !== null && (
              <>
                {' '}
                · 全部剩余 <b class="figure">{clock(held.workoutLeft)}</b>
              </>
            )}
          </div>
          <button type="button" {...whileOnline(!backToErg)} onClick={() => backToErg?.()}>
            切回 ERG 继续课表
          </button>
        </div>
      )}
    </div>
  );
}

// A step that ends the recorded ride asks once first, in place of the
// control that asked it. The question takes the focus on its confirming
// button, as the rider has just pressed that control; Escape answers no, and
// the focus then goes back to `returnTo`.
function RideQuestion({
  label,
  confirm,
  keep,
  tone,
  onAnswer,
  returnTo,
  children,
}: {
  label: string;
  confirm: string;
  keep: string;
  tone: 'danger' | 'warning';
  onAnswer: (yes: boolean) => void;
  returnTo: () => HTMLElement | null;
  children: ComponentChildren;
}) {
  const group = useRef<HTMLDivElement>(null);
  const confirmButton = useRef<HTMLButtonElement>(null);
  useDialogFocus(group, {
    modal: false,
    initial: () => confirmButton.current,
    onEscape: () => onAnswer(false),
    returnTo,
  });
  return (
    <div
      ref={group}
      class={`ride-question is-${tone}`}
      role="group"
      aria-label={label}
      // A held Enter on the asking control repeats: its repeats must not answer the question too.
      onKeyDown={(event) => event.repeat && event.key === 'Enter' && event.preventDefault()}
    >
      {children}
      <div class="button-row">
        <button
          ref={confirmButton}
          type="button"
          class={tone === 'danger' ? 'danger' : undefined}
          onClick={() => onAnswer(true)}
        >
          {confirm}
        </button>
        <button type="button" onClick={() => onAnswer(false)}>
          {keep}
        </button>
      </div>
    </div>
  );
}

function RunningControls({ snapshot, entry }: { snapshot: WorkoutSnapshot; entry: WorkoutEntry | undefined }) {
  const erg = snapshot.mode === 'erg';
  const structured = erg && !isFreeErg(entry);
  const adjustable = ['pedaling', 'running', 'paused'].includes(snapshot.state);
  const [askingStop, setAskingStop] = useState(false);
  const stopButton = useRef<HTMLButtonElement>(null);
  const answerStop = (stop: boolean) => {
    setAskingStop(false);
    if (stop) void workoutCommand({ action: 'stop' });
  };
  return (
    <div class="workout-controls">
      {askingStop && (
        // The release retry never asks, as the trainer must not stay at resistance.
        <RideQuestion
          label="停止训练？"
          confirm="停止并结束骑行"
          keep="继续骑行"
          tone="danger"
          onAnswer={answerStop}
          returnTo={() => stopButton.current}
        >
          <p>停止训练会结束这次骑行并打开保存选项。</p>
        </RideQuestion>
      )}
      <div class="button-row">
        {structured && (
          <button
            type="button"
            title="上一阶段"
            {...whileOnline(!adjustable)}
            onClick={() => void workoutCommand({ action: 'previous' })}
          >
            <Icon name="previous" />
          </button>
        )}
        {erg && snapshot.state === 'paused' ? (
          <button
            type="button"
            class="primary"
            title="继续"
            {...whileOnline()}
            onClick={() => void workoutCommand({ action: 'resume' })}
          >
            <Icon name="play" />
          </button>
        ) : (
          erg && (
            <button
              type="button"
              title="暂停"
              {...whileOnline(snapshot.state !== 'running')}
              onClick={() => void workoutCommand({ action: 'pause' })}
            >
              <Icon name="pause" />
            </button>
          )
        )}
        {structured && (
          <button
            type="button"
            title="下一阶段"
            {...whileOnline(!adjustable)}
            onClick={() => void workoutCommand({ action: 'skip' })}
          >
            <Icon name="skip" />
          </button>
        )}
        {structured && (
          <button
            type="button"
            {...whileOnline(!adjustable)}
            onClick={() => void workoutCommand({ action: 'extend', seconds: 60 })}
          >
            +1 分钟
          </button>
        )}
        {!askingStop && (
          <button
            ref={stopButton}
            id={RIDE_STOP_ID}
            type="button"
            class="danger stop-button"
            title="停止训练"
            {...whileOnline()}
            onClick={() => setAskingStop(true)}
          >
            <Icon name="stop" />
          </button>
        )}
      </div>
      {structured && (
        <div class="adjust">
          <span class="dim">强度</span>
          <button
            type="button"
            {...whileOnline(!adjustable)}
            onClick={() => void workoutCommand({ action: 'bias', delta_pct: -5 })}
          >
            −5%
          </button>
          <span class="figure">{snapshot.biasPct ?? 100}%</span>
          <button
            type="button"
            {...whileOnline(!adjustable)}
            onClick={() => void workoutCommand({ action: 'bias', delta_pct: 5 })}
          >
            +5%
          </button>
        </div>
      )}
      {erg && isFreeErg(entry) && (
        <div class="adjust">
          <span class="dim">目标功率</span>
          <button
            type="button"
            {...whileOnline(!adjustable)}
            onClick={() => void workoutCommand({ action: 'adjust_target', delta_watts: -10 })}
          >
            −10
          </button>
          <span class="figure">{snapshot.freeWatts ?? '--'} W</span>
          <button
            type="button"
            {...whileOnline(!adjustable)}
            onClick={() => void workoutCommand({ action: 'adjust_target', delta_watts: 10 })}
          >
            +10
          </button>
        </div>
      )}
    </div>
  );
}

export function WorkoutPanel() {
  const snapshot = workout.value;
  const list = workoutList.value;
  const activeId = list?.activeWorkoutId || live.value?.selectedWorkoutId || '';
  const running = snapshot?.busy === true;
  const entry = list?.workouts.find((w) => w.id === (running ? snapshot?.workoutId : activeId));
  const mode = running && snapshot?.mode ? snapshot.mode : workoutMode.value;
  const [starting, setStarting] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [askingSlope, setAskingSlope] = useState(false);
  const modeSwitch = useRef<HTMLDivElement>(null);
  const keepFocus = useKeptFocus(() => document.getElementById(RIDE_STOP_ID));

  const start = async () => {
    const started = keepFocus();
    setStarting(true);
    await startWorkout({ action: 'start', mode, routeId: activeRoute.value?.id, workoutId: activeId || undefined });
    setStarting(false);
    started();
  };
  // The ride goes on in the other mode: one recording, not two. The focus
  // stays on the mode pressed, or goes to the mode chosen when what was
  // pressed has left (the held workout's button, the question's answer).
  const chosenMode = () => modeSwitch.current?.querySelector<HTMLElement>('[aria-checked="true"]') ?? null;
  const keepModeFocus = useKeptFocus(chosenMode);
  const slopeEnd = () => slopeSwitchEnd(recording.value, activeRoute.value?.distanceKm ?? null);
  const switchMode = async (next: WorkoutMode) => {
    const switched = keepModeFocus();
    setSwitching(true);
    // The lap end told, which the program meets even when the answer comes after the one nearer.
    const end = next === 'slope' ? slopeEnd() : null;
    const lapEndKm = end?.lap ? end.endKm : undefined;
    if (await workoutCommand({ action: 'switch_mode', mode: next, lapEndKm })) workoutMode.value = next;
    setSwitching(false);
    switched();
  };
  // Slope mode ends the ride at the lap's end: when that is close, the rider hears it first.
  const chooseMode = (next: WorkoutMode) => {
    const end = next === 'slope' ? slopeEnd() : null;
    if (end && end.seconds < SLOPE_SWITCH_WARNING_S) setAskingSlope(true);
    else void switchMode(next);
  };
  const answerSlope = (yes: boolean) => {
    setAskingSlope(false);
    if (yes) void switchMode('slope');
  };
  // Told as it is now, while the rider reads it.
  const slopeEndNow = askingSlope ? slopeEnd() : null;
  const startLabel = workoutMode.value === 'erg' ? '开始训练' : '开始骑行';
  const offline = offlineReason.value;
  const gone = trainerGone(snapshot, slotStatus('trainer'));
  const startBlocked =
    offline ??
    (gone ? '骑行台重连并释放阻力后才能开始' : trainerCanControl.value ? null : '连接支持控阻的骑行台后才能开始');
  const outcome = running ? null : workoutOutcome(snapshot);
  const modeSwitchable = !switching && offline === null && snapshot?.state === 'running';
  const stateLine = offline
    ? '离线 · 暂不能操作'
    : gone
      ? '骑行台已断开 · 重连后释放阻力'
      : workoutStateLabel(snapshot, trainerCanControl.value ? startLabel : null);

  return (
    <section class="workout-panel" aria-label="训练">
      <header class="panel-head">
        <h3>训练</h3>
        <span
          class={`workout-state${!offline && (gone || workoutStateFailed(snapshot)) ? ' is-failure' : ''}`}
          data-testid="workout-state"
        >
          {stateLine}
        </span>
      </header>
      {outcome && (
        <p class="workout-outcome" role="status" data-testid="workout-outcome">
          {outcome}
        </p>
      )}
      {running && snapshot ? (
        <>
          <div ref={modeSwitch}>
            <ModeSwitch mode={mode} disabled={!modeSwitchable || askingSlope} onChange={chooseMode} />
          </div>
          {askingSlope && (
            <RideQuestion
              label="切换到坡度模拟？"
              confirm="切换，骑到终点结束"
              keep="继续 ERG 课表"
              tone="warning"
              onAnswer={answerSlope}
              returnTo={chosenMode}
            >
              <p>
                坡度模拟会在{slopeEndNow?.lap === false ? '路线终点' : '本圈终点'}结束骑行
                {slopeEndNow && (
                  <>
                    ，终点在前方 <b class="figure">{kmText(slopeEndNow.km)}</b>（约{' '}
                    {Math.max(1, Math.round(slopeEndNow.seconds))} 秒）
                  </>
                )}
                。
              </p>
            </RideQuestion>
          )}
          {snapshot.mode === 'erg' && <StageCard snapshot={snapshot} entry={entry} />}
          {snapshot.mode === 'slope' && (
            <SlopeCard
              snapshot={snapshot}
              entry={entry}
              backToErg={modeSwitchable ? () => void switchMode('erg') : null}
            />
          )}
          <RunningControls snapshot={snapshot} entry={entry} />
        </>
      ) : (
        <>
          <ModeSwitch mode={workoutMode.value} onChange={(m) => (workoutMode.value = m)} />
          {workoutMode.value === 'erg' &&
            (list ? <WorkoutPicker entries={list.workouts} activeId={activeId} /> : <p class="dim">正在读取课表…</p>)}
          <button
            id={RIDE_START_ID}
            type="button"
            class="primary wide"
            disabled={starting || startBlocked !== null}
            aria-describedby={startBlocked ? 'start-blocked' : undefined}
            onClick={() => void start()}
          >
            {startLabel}
          </button>
          {startBlocked && (
            <p class="dim blocked-reason" id="start-blocked">
              {startBlocked}
            </p>
          )}
        </>
      )}
      {mode === 'slope' && <SlopeDifficulty />}
    </section>
  );
}
