// The network dialog of the computer's own browser: LAN access on and off,
// the one-time pairing code with its countdown, the pairing links with a QR
// code each, and the port saved for the next start.
import { useEffect, useState } from 'preact/hooks';
import type { NetworkAction } from '../api/types';
import { countdownText, networkState, pairingLink, refreshNetwork, sendNetworkAction } from '../state/network';
import { closeDialog } from '../state/ui';
import { Dialog, useKeptFocus } from './Dialog';
import { whileOnline } from './needsProgram';
import { QrCode } from './QrCode';

const NETWORK_POLL_MS = 3000;

export function NetworkDialog() {
  const state = networkState.value;
  // A refused action stays until the next one; a failed refresh is told only while no state shows.
  const [actionError, setActionError] = useState<string | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [portText, setPortText] = useState('');
  const [fetchedAt, setFetchedAt] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());

  // Asked again every few seconds while open, so a code that a phone has just
  // used or that has run out shows as such.
  useEffect(() => {
    const load = () =>
      void refreshNetwork().then((failure) => {
        // An action answered meanwhile, and its answer set the state and the countdown.
        if (failure === undefined) return;
        setReadError(failure);
        // The countdown runs from the state read; a failed read left that as it was.
        if (failure === null) setFetchedAt(Date.now());
        setNow(Date.now());
      });
    load();
    const poll = setInterval(load, NETWORK_POLL_MS);
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      clearInterval(poll);
      clearInterval(tick);
    };
  }, []);
  // Sharing switched on or off since: the refusal no longer describes it.
  const enabled = state?.enabled;
  useEffect(() => setActionError(null), [enabled]);
  useEffect(() => {
    if (state && portText === '') setPortText(String(state.savedPort ?? state.port));
  }, [state, portText]);

  const keepFocus = useKeptFocus();

  const send = async (action: NetworkAction) => {
    const ended = keepFocus();
    setBusy(true);
    const failure = await sendNetworkAction(action);
    setActionError(failure);
    if (failure === null) setFetchedAt(Date.now());
    setNow(Date.now());
    setBusy(false);
    ended();
  };

  const left = state?.remaining != null ? state.remaining - Math.floor((now - fetchedAt) / 1000) : null;
  const code = state?.code && left !== null && left >= 0 ? state.code : null;
  const links = code && state ? state.urls.map((url) => pairingLink(url, code)) : [];
  const error = actionError ?? (state ? null : readError);

  return (
    <Dialog title="网络与配对" onClose={closeDialog} class="network-dialog">
      <section class="network-section">
        <p class="network-status" role="status" data-testid="network-status">
          {state ? (state.enabled ? '局域网访问已开启' : '仅本机可访问') : '正在读取…'}
        </p>
        <div class="button-row">
          <button
            type="button"
            class="primary"
            {...whileOnline(busy || !state)}
            onClick={() => void send({ action: 'invite' })}
          >
            {state?.enabled ? '生成新配对码' : '开启局域网访问'}
          </button>
          {state?.enabled && (
            <button type="button" {...whileOnline(busy)} onClick={() => void send({ action: 'disable' })}>
              关闭局域网访问
            </button>
          )}
        </div>
        {state?.enabled &&
          (code ? (
            <div class="pairing-code">
              <span class="dim">配对码</span>
              <strong data-testid="pairing-code">{code}</strong>
              <span class="dim" data-testid="pairing-countdown">
                {countdownText(left ?? 0)} 后失效
              </span>
            </div>
          ) : (
            <p class="dim">配对码已失效或已使用，请生成新码。</p>
          ))}
        {links.length > 0 && (
          <ul class="pairing-links">
            {links.map((link) => (
              <li key={link}>
                <QrCode text={link} />
                <a href={link} target="_blank" rel="noreferrer" data-testid="pairing-link">
                  {link}
                </a>
              </li>
            ))}
          </ul>
        )}
        {state?.enabled && <p class="dim">在手机或平板上扫描二维码，或打开链接完成配对。每个配对码只能使用一次。</p>}
      </section>
      <section class="network-section">
        <label class="field-inline">
          <span>端口</span>
          <input
            name="port"
            inputMode="numeric"
            value={portText}
            onInput={(event) => setPortText((event.target as HTMLInputElement).value)}
          />
          <button
            type="button"
            {...whileOnline(busy || !/^\d+$/.test(portText))}
            onClick={() => void send({ action: 'port', port: Number(portText) })}
          >
            保存端口
          </button>
        </label>
        <p class="dim">
          当前端口 {state?.port ?? '—'}
          {state?.savedPort != null && state.savedPort !== state.port ? ` · 下次启动使用 ${state.savedPort}` : ''}
        </p>
      </section>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}
