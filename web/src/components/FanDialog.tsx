// The fan dialog: the fan's power and speed by hand, and automatic control
// that follows the rider's power. Without a configuration it says how to add one.
// The slider shows the fan's speed, unless the rider has moved it to a speed
// not yet set; an error shows until a command succeeds or a read finds the
// fan answering again.
import { useEffect, useState } from 'preact/hooks';
import { unreadableFileText } from '../api/file_errors';
import type { FanCommand } from '../api/types';
import { FAN_REFRESH_MS, commandFan, fanState, refreshFan } from '../state/fan';
import { closeDialog } from '../state/ui';
import { Dialog, useKeptFocus } from './Dialog';
import { whileOnline } from './needsProgram';

export function FanDialog() {
  const fan = fanState.value;
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The rider's speed on the slider until it is sent; null while it follows the fan.
  const [chosen, setChosen] = useState<number | null>(null);
  const percent = chosen ?? fan?.state?.percent ?? 50;

  // The server reads the fan every few seconds (the automatic rule may change
  // its speed, a fan that was silent may answer again): the dialog follows.
  useEffect(() => {
    let open = true;
    // A read clears an error once the fan itself has answered again. A failed
    // re-read leaves the fan as last shown: the page's 离线 tells an outage.
    const refresh = () =>
      void refreshFan().then((failure) => {
        if (!open || failure === undefined) return;
        if (failure !== null) {
          if (fanState.value === null) setError(failure);
        } else if (fanState.value?.state) {
          setError(null);
        }
      });
    refresh();
    const timer = window.setInterval(refresh, FAN_REFRESH_MS);
    return () => {
      open = false;
      window.clearInterval(timer);
    };
  }, []);

  const keepFocus = useKeptFocus();
  const send = async (command: FanCommand) => {
    const ended = keepFocus();
    setBusy(true);
    const failure = await commandFan(command);
    setError(failure);
    if (failure === null && command.action === 'speed') setChosen(null);
    setBusy(false);
    ended();
  };

  return (
    <Dialog title="风扇" onClose={closeDialog} class="fan-dialog">
      {fan?.configUnreadable ? (
        <p class="fan-hint" role="alert">
          {unreadableFileText('fanConfig', fan.configUnreadable)}
        </p>
      ) : fan && !fan.configured ? (
        <p class="fan-hint">
          {fan.configError ? '配置文件格式无效' : '尚未配置米家风扇。'}
          <br />
          请在数据目录中放置 miio-fan.json（含 ip、did 和 32 位十六进制 token），然后重新启动 Torvi。
        </p>
      ) : (
        <div class="fan-controls">
          <p class="fan-now" role="status">
            {fan?.state ? (fan.state.on ? `运行中 · ${fan.state.percent}%` : '已关闭') : '状态未知'}
            {fan?.cycling ? ' · 自动控制中' : ''}
          </p>
          <label class="fan-row">
            <span>
              风速 {percent}%{chosen !== null && chosen !== fan?.state?.percent && <span class="dim"> · 待设定</span>}
            </span>
            <input
              type="range"
              min={1}
              max={100}
              value={percent}
              {...whileOnline(busy)}
              onInput={(event) => setChosen(Number((event.target as HTMLInputElement).value))}
            />
          </label>
          <div class="fan-row">
            <button type="button" {...whileOnline(busy)} onClick={() => void send({ action: 'speed', percent })}>
              设定风速
            </button>
            <button
              type="button"
              {...whileOnline(busy)}
              onClick={() => void send({ action: 'power', on: !(fan?.state?.on ?? false) })}
            >
              {fan?.state?.on ? '关闭风扇' : '打开风扇'}
            </button>
          </div>
          <label class="fan-row">
            <input
              type="checkbox"
              checked={fan?.automatic ?? false}
              {...whileOnline(busy)}
              onChange={(event) =>
                void send({ action: 'automatic', enabled: (event.target as HTMLInputElement).checked })
              }
            />
            <span>自动风扇（随骑行功率调节，停骑后恢复原风速）</span>
          </label>
        </div>
      )}
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}
