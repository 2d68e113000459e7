// LAN sharing as the interface sees it: whether this browser is the
// computer's own or a paired device on the LAN, the pairing links it offers,
// and the countdown of the one-time code.
import { api, ROUTES } from '../api/client';
import type { NetworkAction, NetworkState } from '../api/types';
import { ServedState } from './served_state';

export const PAIRING_PAGE = '/pair';

const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]', '::1']);

/** A browser on another device: it may not use the network API. */
export function isLanBrowser(hostname: string = window.location.hostname): boolean {
  return !LOCAL_HOSTS.has(hostname.toLowerCase());
}

/** The link that opens the pairing page and sends the code by itself. */
export function pairingLink(shareUrl: string, code: string): string {
  return `${shareUrl}pair#code=${code}`;
}

/** "4:05" for 245 seconds. */
export function countdownText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/** The settings line: sharing state and the port. */
export function networkSummary(state: NetworkState): string {
  return `${state.enabled ? '局域网已开启 · ' : '仅本机 · '}${state.port}`;
}

// A read that left the server before an action's answer must not undo it: a
// new pairing code would give way to the old one, which no longer pairs.
const network = new ServedState<NetworkState, NetworkAction>(api.network, api.networkAction, ROUTES.network);

export const networkState = network.state;

/** Asks once: the error text, null on success, undefined when an action answered meanwhile. */
export const refreshNetwork = () => network.refresh();

/**
 * Reads the state until it answers, until `signal` ends it; `tell` hears a
 * failure while nothing is shown yet, and null once it is taken back.
 */
export const readNetwork = (signal: AbortSignal, tell: (failure: string | null) => void) =>
  network.load({ signal, tell: (message) => tell(message), untell: () => tell(null) });

/** Sends one action; returns the error text on failure. */
export const sendNetworkAction = (action: NetworkAction) => network.change(action);
