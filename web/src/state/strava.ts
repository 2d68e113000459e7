// The Strava connection as the interface holds it: the status document, the
// authorization that the rider finishes on Strava's page (polled until the
// server has seen its callback), the outcome brought back in the address, the
// route catalog and its import, and the activity sync of the fitness trends.
// What a view reads when it opens is asked again after a failure Strava may
// get over, never after a refusal. Each change goes by the command rule of
// api/command.ts, its fate read from the status or the route list.
import { signal } from '@preact/signals';
import { api, served, ROUTES, type ApiResult, type CommandSend } from '../api/client';
import { commandFate, newCommandId, sendCommand, type CommandReply } from '../api/command';
import type {
  RouteList,
  StravaActivitySync,
  StravaAuthorizeRequest,
  StravaRouteCatalog,
  StravaRouteImportReply,
  StravaStatus,
} from '../api/types';
import {
  AUTHORIZATION_POLL_MS,
  AuthorizationWait,
  dialogForOutcome,
  outcomeNotice,
  takeOutcome,
} from '../strava/strava';
import { adoptRouteEntries, rereadRoutes } from './store';
import { readQuietly, readRetried, showNotice } from './reads';
import { openDialog } from './ui';

export interface StravaNotice {
  text: string;
  kind: 'info' | 'error';
}

export const stravaStatus = signal<StravaStatus | null>(null);
/** The Strava dialog's line of feedback: an outcome, or a failed request's message. */
export const stravaNotice = signal<StravaNotice | null>(null);
/** Strava's authorization page while the rider is expected to finish there. */
export const authorizationUrl = signal<string | null>(null);

export type CatalogLoad =
  | { state: 'idle' | 'loading' }
  | { state: 'ready'; catalog: StravaRouteCatalog }
  | { state: 'failed'; message: string };
export const stravaCatalog = signal<CatalogLoad>({ state: 'idle' });

/**
 * A Strava route answering 401 means the connection is gone, whatever the
 * last status said; the server's status then tells whether it needs a new
 * authorization.
 */
function noteReply<T>(reply: ApiResult<T>): ApiResult<T> {
  const status = stravaStatus.value;
  if (!reply.ok && reply.status === 401 && status?.connected) {
    stravaStatus.value = { ...status, connected: false };
    void refreshStravaStatus();
  }
  return reply;
}

/** A change of the connection, whose fate the status read again tells. */
const connectionChange = (send: CommandSend<StravaStatus>): Promise<CommandReply<StravaStatus, StravaStatus>> =>
  sendCommand(send, {
    rule: ROUTES.strava,
    reread: () => readQuietly(served((failures) => api.stravaStatus(failures))),
    answer: (status) => status,
  });

/** A program without this Strava route answers a bare 404: `text` says so instead. */
function orMissing<T>(reply: ApiResult<T>, text: string): ApiResult<T> {
  return !reply.ok && reply.status === 404 ? { ...reply, message: text } : reply;
}

function fail(message: string): void {
  stravaNotice.value = { text: message, kind: 'error' };
}

/** Reads the status document; a failure is shown in the Strava dialog. */
export async function refreshStravaStatus(): Promise<StravaStatus | null> {
  const reply = await api.stravaStatus();
  if (!reply.ok) {
    fail(reply.message);
    return null;
  }
  stravaStatus.value = reply.value;
  return reply.value;
}

/**
 * Reads the status document until it answers, for a view that cannot offer
 * its choices without it, until `signal` ends it. A failure is told to
 * `tell` (null once taken back); by default the Strava dialog's line says it.
 */
export async function readStravaStatus(
  signal: AbortSignal,
  tell: (failure: string | null) => void = tellInDialog,
): Promise<void> {
  const status = await readRetried((failures) => api.stravaStatus(failures), {
    signal,
    tell: (message) => tell(message),
    untell: () => tell(null),
  });
  if (status !== null) stravaStatus.value = status;
}

function tellInDialog(failure: string | null): void {
  if (failure !== null) fail(failure);
  else if (stravaNotice.value?.kind === 'error') stravaNotice.value = null;
}

/** Stores the rider's own Strava API application. */
export async function configureStrava(clientId: string, clientSecret: string): Promise<boolean> {
  const reply = await connectionChange(api.stravaConfigure(clientId.trim(), clientSecret.trim()));
  if (!reply.ok) {
    fail(reply.message);
    return false;
  }
  stravaStatus.value = reply.value;
  stravaNotice.value = { text: '已保存 Strava API 应用，可以连接了。', kind: 'info' };
  return true;
}

// Authorization ---------------------------------------------------------------

let wait: AuthorizationWait | null = null;
let waitTimer: ReturnType<typeof setTimeout> | undefined;

function endWait(): void {
  wait = null;
  clearTimeout(waitTimer);
  authorizationUrl.value = null;
}

async function pollAuthorization(current: AuthorizationWait): Promise<void> {
  const reply = await api.stravaStatus();
  if (wait !== current) return;
  if (reply.ok) stravaStatus.value = reply.value;
  const step = current.step(reply.ok ? reply.value : null, Date.now());
  if (step.kind === 'waiting') {
    waitTimer = setTimeout(() => void pollAuthorization(current), AUTHORIZATION_POLL_MS);
    return;
  }
  endWait();
  // A new connection may be another athlete's: their routes are read afresh.
  if (step.kind === 'finished') forgetCatalog();
  stravaNotice.value =
    step.kind === 'finished' ? outcomeNotice(step.outcome) : { text: '等待授权超时，请重新连接。', kind: 'error' };
}

/**
 * Asks the server for Strava's authorization page and waits, polling the
 * status, until the callback has been seen (at most ten minutes). Only the
 * answer holds the page's address: one lost is asked for once more when the
 * program answers again, which only replaces the authorization begun.
 */
export async function beginStravaAuthorization(request: StravaAuthorizeRequest): Promise<boolean> {
  // The version to wait past is read now: an older copy could already be behind.
  const baseline = await refreshStravaStatus();
  if (!baseline) return false;
  let reply = await api.stravaAuthorize(request)(newCommandId());
  if (!reply.ok && commandFate(reply) === 'lost' && (await readQuietly((failures) => api.stravaStatus(failures)))) {
    reply = await api.stravaAuthorize(request)(newCommandId());
  }
  if (!reply.ok) {
    fail(reply.message);
    return false;
  }
  endWait();
  const current = new AuthorizationWait(baseline.authorizationVersion, Date.now());
  wait = current;
  authorizationUrl.value = reply.value.url;
  stravaNotice.value = { text: '请在打开的 Strava 页面完成授权，完成后这里会自动更新。', kind: 'info' };
  waitTimer = setTimeout(() => void pollAuthorization(current), AUTHORIZATION_POLL_MS);
  return true;
}

export function cancelStravaAuthorization(): void {
  endWait();
  stravaNotice.value = null;
}

/** Forgets the connection and the rider's own application. */
export async function disconnectStrava(): Promise<boolean> {
  const reply = await connectionChange(api.stravaDisconnect());
  if (!reply.ok) {
    fail(reply.message);
    return false;
  }
  endWait();
  stravaStatus.value = reply.value;
  forgetCatalog();
  stravaNotice.value = outcomeNotice('disconnected');
  return true;
}

/**
 * An authorization finished in this tab returns to "/?strava=<outcome>": show
 * the outcome where it belongs and take it out of the address, so that a
 * reload does not show it again.
 */
export function takeStravaOutcomeFromAddress(): void {
  const { outcome, search } = takeOutcome(window.location.search);
  if (outcome === null) return;
  window.history.replaceState(window.history.state, '', `${window.location.pathname}${search}${window.location.hash}`);
  const notice = outcomeNotice(outcome);
  const dialog = dialogForOutcome(outcome);
  if (dialog === 'route') showNotice(notice.text, notice.kind);
  else stravaNotice.value = notice;
  openDialog.value = dialog;
}

// Routes ------------------------------------------------------------------------

const ROUTES_MISSING = 'Strava 路线暂不可用。';
/** The catalog's latest read: a newer one, or the view closing, ends it. */
let catalogRead = new AbortController();

/** The catalog is another athlete's, or none: forgotten, and read afresh when shown. */
function forgetCatalog(): void {
  catalogRead.abort();
  stravaCatalog.value = { state: 'idle' };
}

function startCatalogRead(): AbortSignal {
  catalogRead.abort();
  catalogRead = new AbortController();
  stravaCatalog.value = { state: 'loading' };
  return catalogRead.signal;
}

/**
 * The rider's Strava routes from the server's copy, for the route picker
 * while it shows them: asked again after a failure until `closed` ends the
 * read, a refusal excepted.
 */
export async function readStravaRoutes(closed: AbortSignal): Promise<void> {
  const signal = startCatalogRead();
  closed.addEventListener('abort', () => catalogRead.abort(), { once: true });
  const current = () => catalogRead.signal === signal;
  const catalog = await readRetried(
    async (failures) => orMissing(noteReply(await api.stravaRoutes(false, failures)), ROUTES_MISSING),
    {
      signal,
      final: 'refusals',
      tell: (message) => {
        if (current()) stravaCatalog.value = { state: 'failed', message };
      },
      untell: () => {
        if (current()) stravaCatalog.value = { state: 'loading' };
      },
    },
  );
  if (catalog !== null) stravaCatalog.value = { state: 'ready', catalog };
}

/** The rider's 刷新: asks Strava again instead of the server's copy, once. */
export async function refreshStravaRoutes(): Promise<void> {
  const signal = startCatalogRead();
  const reply = orMissing(noteReply(await api.stravaRoutes(true)), ROUTES_MISSING);
  if (signal.aborted) return;
  stravaCatalog.value = reply.ok
    ? { state: 'ready', catalog: reply.value }
    : { state: 'failed', message: reply.message };
}

/** Imports one Strava route into the route library; the reply's list replaces the route list. */
export async function importStravaRoute(stravaRouteId: string): Promise<CommandReply<unknown, unknown>> {
  const send = api.stravaImportRoute(stravaRouteId);
  const reply = await sendCommand<{ routes: StravaRouteImportReply['routes'] }, RouteList>(
    async (id) => noteReply(await send(id)),
    { rule: ROUTES.strava, reread: rereadRoutes, answer: (list) => list },
  );
  if (reply.ok) adoptRouteEntries(reply.value.routes);
  return reply;
}

// Activities ----------------------------------------------------------------------

const ACTIVITIES_MISSING = 'Strava 活动同步暂不可用。';

/**
 * Syncs the rider's recent Strava rides as the fitness trends open (the
 * server reuses a recent sync): asked again after a failure until `signal`
 * ends it, a refusal excepted. Failures go to `tell`, null once taken back.
 */
export function openingActivitySync(
  signal: AbortSignal,
  tell: (failure: string | null) => void,
): Promise<StravaActivitySync | null> {
  return readRetried(
    async (failures) => orMissing(noteReply(await api.stravaActivities(false, failures)), ACTIVITIES_MISSING),
    { signal, final: 'refusals', tell: (message) => tell(message), untell: () => tell(null) },
  );
}

/** The rider's 同步 Strava: asks Strava again instead of reusing a recent sync, once. */
export async function refreshStravaActivities(): Promise<ApiResult<StravaActivitySync>> {
  return orMissing(noteReply(await api.stravaActivities(true)), ACTIVITIES_MISSING);
}
