// The rider's settings: profile values, the power display, the panels'
// opacity and visibility, and threshold detection from recent rides. The save
// waits for the server and shows its failure instead of looking saved.
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { api } from '../api/client';
import { unreadableProfileFormText } from '../api/file_errors';
import type { DetectedThresholds } from '../api/types';
import { type ProfileForm, formFromProfile, profileBody, refusedFields } from '../state/profileForm';
import { compactPanel, metricsPanelShown, panelOpacity, powerMode, routePanelShown } from '../state/settings';
import {
  OPACITY_MAX,
  OPACITY_MIN,
  OPACITY_PRESETS,
  clampOpacity,
  type CompactPanel,
  type PowerMode,
} from '../state/storage';
import { profile, profileUnreadable, saveSettings } from '../state/store';
import { showNotice } from '../state/reads';
import { isLanBrowser, networkState, networkSummary, readNetwork } from '../state/network';
import { closeDialog, openDialog } from '../state/ui';
import { Dialog, useKeptFocus } from './Dialog';
import { whileOnline } from './needsProgram';
import { Segmented, type SegmentedOption } from './Segmented';

const POWER_MODE_CHOICES: SegmentedOption<PowerMode>[] = [
  { value: 'avg3', label: '3 秒均值' },
  { value: 'instant', label: '瞬时' },
];

const FIELD_LABELS: Record<string, string> = {
  ftp: 'FTP',
  weight: '体重',
  maxHr: '最大心率',
  restHr: '静息心率',
  wheelCircumferenceMm: '轮周长',
};

function NumberField(props: {
  name: keyof ProfileForm;
  label: string;
  unit: string;
  form: ProfileForm;
  set: (form: ProfileForm) => void;
}) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <span class="field-input">
        <input
          name={props.name}
          inputMode="decimal"
          value={String(props.form[props.name])}
          onInput={(event) => props.set({ ...props.form, [props.name]: (event.target as HTMLInputElement).value })}
        />
        <span class="unit">{props.unit}</span>
      </span>
    </label>
  );
}

function TextField(props: {
  name: 'title' | 'heartName' | 'powerName';
  label: string;
  form: ProfileForm;
  set: (form: ProfileForm) => void;
  max: number;
}) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        name={props.name}
        maxLength={props.max}
        value={props.form[props.name]}
        onInput={(event) => props.set({ ...props.form, [props.name]: (event.target as HTMLInputElement).value })}
      />
    </label>
  );
}

function Detection({ onFill }: { onFill: (found: DetectedThresholds) => void }) {
  const [state, setState] = useState<'idle' | 'running' | 'done'>('idle');
  const [found, setFound] = useState<DetectedThresholds | null>(null);
  const [error, setError] = useState<string | null>(null);
  const detect = async () => {
    setState('running');
    setError(null);
    const reply = await api.detectThresholds();
    if (reply.ok) setFound(reply.value);
    else setError(reply.message);
    setState('done');
  };
  const any = found && (found.ftp || found.maxHr);
  return (
    <div class="detection">
      <div class="button-row">
        <button type="button" {...whileOnline(state === 'running')} onClick={() => void detect()}>
          {state === 'running' ? '正在分析近 90 天记录…' : '从近 90 天记录检测阈值'}
        </button>
        {any && (
          <button type="button" class="primary" onClick={() => onFill(found)}>
            填入
          </button>
        )}
      </div>
      {found && (
        <p class="dim">
          {found.ftp ? `FTP 估计 ${Math.round(found.ftp.value)} W` : 'FTP：记录不足'}
          {' · '}
          {found.maxHr ? `最大心率 ${Math.round(found.maxHr.value)} bpm` : '最大心率：记录不足'}
        </p>
      )}
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

// LAN sharing at a glance, and the way to the network dialog. A paired
// device on the LAN has no say in it and does not see it.
function NetworkLine() {
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const read = new AbortController();
    void readNetwork(read.signal, setError);
    return () => read.abort();
  }, []);
  const state = networkState.value;
  return (
    <fieldset>
      <legend>网络</legend>
      <div class="field-inline">
        <span data-testid="network-summary">{error ?? (state ? networkSummary(state) : '正在读取…')}</span>
        <button type="button" onClick={() => (openDialog.value = 'network')}>
          网络与配对
        </button>
      </div>
    </fieldset>
  );
}

export function SettingsDialog() {
  const [form, setForm] = useState<ProfileForm>(() => formFromProfile(profile.value));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const unreadable = profileUnreadable.value;

  // A form filled with the defaults that stood in for an unreadable profile
  // takes the rider's values once they can be read: saved, the defaults
  // would replace them. It does so before the page is painted or takes a
  // click, and the save stays off until it has.
  const [formHoldsDefaults, setFormHoldsDefaults] = useState(unreadable !== null);
  useLayoutEffect(() => {
    if (unreadable !== null) setFormHoldsDefaults(true);
    else if (formHoldsDefaults) {
      setForm(formFromProfile(profile.value));
      setFormHoldsDefaults(false);
    }
  }, [unreadable]);

  const keepFocus = useKeptFocus();

  const save = async (event: Event) => {
    event.preventDefault();
    const ended = keepFocus();
    setSaving(true);
    setError(null);
    const body = profileBody(form);
    const reply = await saveSettings(body);
    setSaving(false);
    ended();
    if (!reply.ok) {
      setError(reply.message);
      return;
    }
    const refused = refusedFields(body, reply.value);
    setForm(formFromProfile(reply.value));
    if (refused.length > 0) {
      setError(`以下数值超出范围，未保存：${refused.map((key) => FIELD_LABELS[key]).join('、')}`);
      return;
    }
    showNotice('设置已保存', 'info');
    closeDialog();
  };

  const fill = (found: DetectedThresholds) =>
    setForm({
      ...form,
      ftp: found.ftp ? String(Math.round(found.ftp.value)) : form.ftp,
      maxHr: found.maxHr ? String(Math.round(found.maxHr.value)) : form.maxHr,
    });

  return (
    <Dialog title="设置" onClose={closeDialog} class="settings-dialog">
      <form onSubmit={save}>
        <fieldset>
          <legend>骑手资料</legend>
          {unreadable && (
            <p id="profile-unreadable" class="form-error" role="alert" data-testid="profile-unreadable">
              {unreadableProfileFormText(unreadable)}
            </p>
          )}
          <div class="field-grid">
            <TextField name="title" label="标题" form={form} set={setForm} max={36} />
            <NumberField name="ftp" label="FTP" unit="W" form={form} set={setForm} />
            <NumberField name="weight" label="体重" unit="kg" form={form} set={setForm} />
            <NumberField name="maxHr" label="最大心率" unit="bpm" form={form} set={setForm} />
            <NumberField name="restHr" label="静息心率" unit="bpm" form={form} set={setForm} />
            <NumberField name="wheelCircumferenceMm" label="轮周长" unit="mm" form={form} set={setForm} />
            <TextField name="heartName" label="心率设备名" form={form} set={setForm} max={24} />
            <TextField name="powerName" label="功率设备名" form={form} set={setForm} max={24} />
          </div>
          <label class="field-check">
            <input
              type="checkbox"
              checked={form.autoDetectTraining}
              onChange={(event) => setForm({ ...form, autoDetectTraining: (event.target as HTMLInputElement).checked })}
            />
            保存骑行后自动分析训练阈值
          </label>
          <Detection onFill={fill} />
        </fieldset>

        <fieldset>
          <legend>显示</legend>
          <div class="field-inline">
            <span>功率显示</span>
            <Segmented
              options={POWER_MODE_CHOICES}
              value={powerMode.value}
              onChange={(mode) => (powerMode.value = mode)}
              label="功率显示"
            />
          </div>
          <div class="field-inline">
            <span>面板不透明度</span>
            <input
              type="range"
              min={OPACITY_MIN}
              max={OPACITY_MAX}
              value={panelOpacity.value}
              aria-label="面板不透明度"
              onInput={(event) => (panelOpacity.value = clampOpacity(Number((event.target as HTMLInputElement).value)))}
            />
            <span class="figure">{panelOpacity.value}%</span>
          </div>
          <Segmented
            options={OPACITY_PRESETS}
            value={panelOpacity.value}
            onChange={(opacity) => (panelOpacity.value = opacity)}
            label="面板不透明度预设"
            class="segmented presets"
          />
          <label class="field-check">
            <input
              type="checkbox"
              checked={metricsPanelShown.value}
              onChange={(e) => (metricsPanelShown.value = (e.target as HTMLInputElement).checked)}
            />
            显示实时数据面板
          </label>
          <label class="field-check">
            <input
              type="checkbox"
              checked={routePanelShown.value}
              onChange={(e) => (routePanelShown.value = (e.target as HTMLInputElement).checked)}
            />
            显示路线与训练面板
          </label>
          <label class="field-inline">
            <span>小屏幕显示</span>
            <select
              value={compactPanel.value}
              onChange={(e) => (compactPanel.value = (e.target as HTMLSelectElement).value as CompactPanel)}
            >
              <option value="metrics">实时数据</option>
              <option value="route">路线与训练</option>
              <option value="none">仅地图</option>
            </select>
          </label>
        </fieldset>

        {!isLanBrowser() && <NetworkLine />}

        {error && (
          <p class="form-error" role="alert" data-testid="settings-error">
            {error}
          </p>
        )}
        <div class="dialog-actions">
          <button type="button" onClick={closeDialog}>
            取消
          </button>
          <button
            type="submit"
            class="primary"
            {...(unreadable && { 'aria-describedby': 'profile-unreadable' })}
            {...whileOnline(saving || unreadable !== null || formHoldsDefaults)}
          >
            {saving ? '正在保存…' : '保存'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
