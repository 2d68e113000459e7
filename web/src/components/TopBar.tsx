// The top bar: whether the program answers (and, while it does not, the
// page's one sentence why its controls are disabled), the route picker, the
// offered update, the per-slot device chips (while Bluetooth can be managed)
// and the Bluetooth, fan (while a fan is configured), analytics and settings
// buttons.
import type { SlotName } from '../api/types';
import { SLOT_NAMES } from '../api/types';
import { fanState } from '../state/fan';
import { activeRoute, canManageBle, live, offlineReason, profile, slotLabel, slotStatus } from '../state/store';
import { online } from '../state/reads';
import { shownTitle } from '../state/storage';
import { openBluetooth, openDialog } from '../state/ui';
import { Icon } from './Icon';
import { OFFLINE_REASON_ID, linkWhileOnline } from './needsProgram';

function DeviceChip({ slot }: { slot: SlotName }) {
  const status = slotStatus(slot);
  // While the program is away nobody knows what its devices do.
  const known = online.value !== false;
  const state = known ? (status?.state ?? 'idle') : 'unknown';
  const label = slotLabel(slot);
  const title = known ? (status?.name ? `${label} · ${status.name}` : label) : `${label} · 离线，状态未知`;
  return (
    <button type="button" class={`chip chip-${state}`} title={title} onClick={() => openBluetooth(slot)}>
      <span class="chip-dot" aria-hidden="true" />
      {label}
    </button>
  );
}

export function TopBar() {
  const update = live.value?.desktopUpdate ?? null;
  const state = online.value;
  return (
    <header class="topbar">
      <div class="brand">
        <Icon name="logo" />
        <span class="brand-title">{shownTitle(profile.value.title)}</span>
        <span class={`link-state ${state === false ? 'is-offline' : 'is-online'}`} role="status">
          {state === false ? '离线' : state === null ? '连接中' : '在线'}
        </span>
        {offlineReason.value && (
          <span id={OFFLINE_REASON_ID} hidden>
            {offlineReason.value}
          </span>
        )}
      </div>
      <button type="button" class="route-picker" title="选路线" onClick={() => (openDialog.value = 'route')}>
        <Icon name="route" />
        <span class="route-picker-name">{activeRoute.value?.name ?? '选路线'}</span>
      </button>
      {update && (
        <a
          class="update-link"
          {...linkWhileOnline(`/api/update/download?version=${encodeURIComponent(update.version)}`)}
          target="_blank"
          rel="noopener"
          title={update.filename}
        >
          下载 v{update.version}
        </a>
      )}
      <div class="topbar-end">
        {canManageBle.value && (
          <div class="chips">
            {SLOT_NAMES.map((slot) => (
              <DeviceChip key={slot} slot={slot} />
            ))}
          </div>
        )}
        {canManageBle.value && (
          <button type="button" class="icon-button" title="蓝牙设备" onClick={() => openBluetooth('trainer')}>
            <Icon name="bluetooth" />
          </button>
        )}
        {/* Also while the configuration file is unusable: the dialog says so. */}
        {(fanState.value?.configured || fanState.value?.configError) && (
          <button type="button" class="icon-button" title="风扇" onClick={() => (openDialog.value = 'fan')}>
            <Icon name="fan" />
          </button>
        )}
        <button type="button" class="icon-button" title="骑行分析" onClick={() => (openDialog.value = 'analytics')}>
          <Icon name="chart" />
        </button>
        <button type="button" class="icon-button" title="设置" onClick={() => (openDialog.value = 'settings')}>
          <Icon name="settings" />
        </button>
      </div>
    </header>
  );
}
