// Bluetooth devices per slot: scan, pick and connect, disconnect. A failure
// reads as the error table's sentence, the library's text in its tooltip.
import { useRef, useState } from 'preact/hooks';
import { api } from '../api/client';
import type { ScannedDevice, SlotName } from '../api/types';
import { SLOT_NAMES } from '../api/types';
import { bluetoothMessage } from '../api/ble_errors';
import { connectDevice, disconnectDevice, slotLabel, slotStatus } from '../state/store';
import { online } from '../state/reads';
import { bluetoothSlot, closeDialog } from '../state/ui';
import { Dialog, useKeptFocus } from './Dialog';
import { whileOnline } from './needsProgram';
import { Segmented } from './Segmented';

const SLOT_STATE_LABELS: Record<string, string> = {
  idle: '未连接',
  searching: '正在搜索',
  connecting: '正在连接',
  ready: '已连接',
  failed: '连接失败',
  unknown: '离线 · 状态未知',
};

function SlotPane({ slot }: { slot: SlotName }) {
  const [devices, setDevices] = useState<ScannedDevice[] | null>(null);
  const [busy, setBusy] = useState<'scan' | 'connect' | 'disconnect' | null>(null);
  const [error, setError] = useState<string | null>(null);
  // While the program is away nobody knows what its devices do.
  const known = online.value !== false;
  const status = known ? slotStatus(slot) : null;
  const state = known ? (status?.state ?? 'idle') : 'unknown';

  // A disconnected device's button leaves the page: the focus goes to the scan then.
  const scanButton = useRef<HTMLButtonElement>(null);
  const keepFocus = useKeptFocus(() => scanButton.current);

  const run = async (kind: NonNullable<typeof busy>, action: () => Promise<{ ok: boolean; message?: string }>) => {
    const ended = keepFocus();
    setBusy(kind);
    setError(null);
    const reply = await action();
    if (!reply.ok) setError(reply.message ?? null);
    setBusy(null);
    ended();
    return reply.ok;
  };

  const scan = () =>
    run('scan', async () => {
      const reply = await api.bleScan({ slot });
      if (reply.ok) setDevices(reply.value.devices);
      return reply;
    });

  return (
    <div class="slot-pane">
      <div class={`slot-status slot-${state}`} data-testid={`slot-${slot}`}>
        <span class="chip-dot" aria-hidden="true" />
        <span>{SLOT_STATE_LABELS[state] ?? state}</span>
        {status?.name && <b>{status.name}</b>}
        {status?.detail && (
          <span class="dim" title={bluetoothMessage(status.detail).raw ?? undefined}>
            {bluetoothMessage(status.detail).text}
          </span>
        )}
      </div>
      <div class="button-row">
        <button
          ref={scanButton}
          type="button"
          class="primary"
          {...whileOnline(busy !== null)}
          onClick={() => void scan()}
        >
          {busy === 'scan' ? '正在扫描…' : '扫描设备'}
        </button>
        {state !== 'idle' && state !== 'unknown' && (
          <button
            type="button"
            {...whileOnline(busy !== null)}
            onClick={() => void run('disconnect', () => disconnectDevice(slot))}
          >
            断开
          </button>
        )}
      </div>
      {error && (
        <p class="form-error" role="alert" title={bluetoothMessage(error).raw ?? undefined}>
          {bluetoothMessage(error).text}
        </p>
      )}
      {devices && (
        <ul class="device-list" aria-label="扫描到的设备">
          {devices.length === 0 && <li class="dim">没有找到设备，请唤醒设备后重试</li>}
          {devices.map((device) => (
            <li key={device.id} class={device.compatible ? '' : 'is-other'}>
              <span class="device-name">{device.name || device.id}</span>
              <span class="dim">{device.rssi === null ? '' : `${device.rssi} dBm`}</span>
              <button
                type="button"
                {...whileOnline(busy !== null)}
                onClick={() => void run('connect', () => connectDevice(slot, device))}
              >
                连接
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function BluetoothDialog() {
  const slot = bluetoothSlot.value;
  return (
    <Dialog title="蓝牙设备" onClose={closeDialog} class="bluetooth-dialog">
      <Segmented
        options={SLOT_NAMES.map((s) => ({ value: s, label: slotLabel(s) }))}
        value={slot}
        onChange={(s) => (bluetoothSlot.value = s)}
        role="tab"
        class="tabs"
      />
      <SlotPane key={slot} slot={slot} />
    </Dialog>
  );
}
