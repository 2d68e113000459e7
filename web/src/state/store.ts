// The one store of the server's state: the live state document, the profile,
// the route list and the active route, the workout list, and the actions that
// change them. It runs the polls and applies the request discipline; the
// components read its signals and call its actions. What the page cannot do
// without is read until it succeeds (`readRetried`), and read again when the
// program comes back after an outage. The retried reads and the page's
// notice live in reads.ts, which the state of each view shares.
import { batch, computed, signal } from '@preact/signals';
import { api, ROUTES, served, type CommandSend, type RouteRule, type Served } from '../api/client';
import { unreadableFileText } from '../api/file_errors';
import { mayStillLand, newCommandId, sendCommand, type CommandFate, type CommandReply } from '../api/command';
import type {
  FinishChoice,
  InterruptedRide,
  LiveState,
  Profile,
  ProfileDocument,
  RouteDetail,
  RouteEntry,
  RouteList,
  ScannedDevice,
  SlotName,
  UnreadableFile,
  WorkoutList,
  WorkoutRequest,
  WorkoutSnapshot,
} from '../api/types';
import { PAIRING_PAGE, isLanBrowser } from './network';
import { adjustmentOutlived, finishFailureText, startPlan, stopLeftRideOpen } from '../cockpit/ride_flow';
import { clearNotice, online, readQuietly, readRetried, showNotice, tellWhileItLasts, wakeRetriedReads } from './reads';
import { ChangeGate, CommandSequence } from './sequencing';
import { interruptedRideKey, loadProfile, saveProfile, slopeDifficultyShown, withRideSeen } from './storage';
import { browserStore, interruptedRidesSeen } from './settings';

const LIVE_POLL_GAP_MS = 750;
const PROFILE_POLL_GAP_MS = 1500;

export const live = signal<LiveState | null>(null);
/** The latest workout snapshot: from the live state, or from a command's reply. */
export const workout = signal<WorkoutSnapshot | null>(null);
export const profile = signal<Profile>(loadProfile(browserStore()));
/** Set while the profile's file cannot be read: `profile` is then the defaults, not the rider's. */
export const profileUnreadable = signal<UnreadableFile | null>(null);
export const routeList = signal<RouteList | null>(null);
export const activeRouteId = signal<string | null>(null);
/** The active route in full (track and elevation), or null while it loads. */
export const activeRoute = signal<RouteDetail | null>(null);
export const workoutList = signal<WorkoutList | null>(null);

/**
 * The rides the program's previous runs left open or parked whose notes the
 * panel shows, as the server reports them until the next ride starts: all
 * but the parked ride on offer (the finish dialog's) and those the rider has
 * dismissed in this browser.
 */
export const interrupted = computed(() => {
  const seen = interruptedRidesSeen.value;
  return (live.value?.interruptedRides ?? []).filter(
    (ride) => (!ride.parked || ride.waiting) && !seen.includes(interruptedRideKey(ride)),
  );
});

export function dismissInterrupted(ride: InterruptedRide): void {
  interruptedRidesSeen.value = withRideSeen(interruptedRidesSeen.value, interruptedRideKey(ride));
}

export const canManageBle = computed(() => live.value?.canManageBle ?? false);
export const recording = computed(() => live.value?.recording ?? null);
/** The rider's position along the active route, in km from its start. */
export const riderKm = computed(() => live.value?.recording.telemetry.routeKm ?? null);
/** -1 while a lap of a repeated route is ridden backwards. */
export const riderDirection = computed(() => live.value?.recording.telemetry.routeDirection ?? 1);
export const riderPosition = computed(() => {
  const t = live.value?.recording.telemetry;
  if (!t || t.routeLat === null || t.routeLon === null) return null;
  return { lat: t.routeLat, lon: t.routeLon };
});

/** Why an action that needs the server cannot be pressed now; null while the server answers. */
export const offlineReason = computed(() => (online.value === false ? '离线 · Torvi 恢复连接后才能操作' : null));

/** The slot's name for the rider; the heart-rate sensor goes by the name the profile gives it. */
export function slotLabel(slot: SlotName): string {
  switch (slot) {
    case 'trainer':
      return '骑行台';
    case 'heart':
      return profile.value.heartName;
    case 'power':
      return '功率计';
    case 'cadence':
      return '踏频';
  }
}

export function slotStatus(slot: SlotName) {
  return live.value?.sensors[slot]?.status ?? null;
}

/** Start only makes sense while the trainer is connected and takes resistance commands. */
export const trainerCanControl = computed(() => {
  const status = live.value?.sensors.trainer?.status;
  return status?.state === 'ready' && status.canControl === true;
});

/** A workout busy or with its release unconfirmed keeps the route where it is. */
export const workoutHoldsRoute = computed(() => {
  const w = workout.value;
  return !!w && (w.busy || w.state === 'release-unconfirmed');
});

// Request discipline --------------------------------------------------------
//
// A command goes by the rule of api/command.ts: its fate is read from the ids
// of the commands carried out that the program lists with the state. A
// failure told of a command whose answer was lost goes once the live state
// lists its id after all.

/** The state read again after a command, with the ids carried out before it was read. */
type Reread<S> = () => Promise<Served<S> | null>;

const rereadLive: Reread<LiveState> = () => readQuietly(served((failures) => api.liveState(failures)));
const rereadProfile: Reread<ProfileDocument> = () => readQuietly(served(() => api.profile()));
/** The route list, for the commands that change it (the Strava route import too). */
export const rereadRoutes: Reread<RouteList> = () => readQuietly(served((failures) => api.routes(failures)));

/** Sends a command whose state `reread` reads; `answer` is the reply a state showing it carried out gives. */
function checkedCommand<T, S>(
  send: CommandSend<T>,
  rule: RouteRule,
  reread: Reread<S>,
  answer: (state: S) => T,
  id?: string,
): Promise<CommandReply<T, S>> {
  return sendCommand(send, { rule, reread, answer }, id);
}

/** A command sent as a change in flight of `gate`. */
const gated =
  <T>(gate: ChangeGate, send: CommandSend<T>): CommandSend<T> =>
  (id) =>
    gate.around(() => send(id));

/** The ids of the commands carried out, as the latest live state listed them. */
const carriedOut = signal<readonly string[]>([]);

function noteCarriedOut(ids: readonly string[]): void {
  if (ids.join() !== carriedOut.value.join()) carriedOut.value = ids;
}

/**
 * Tells a command's failure as the notice; one whose answer was lost goes
 * once the live state lists the command carried out after all.
 */
function tellFailure(failure: { id: string; fate: CommandFate; message: string }, words = failure.message): void {
  let landed = false;
  const outdated = () => (landed ||= carriedOut.value.includes(failure.id));
  showNotice(words, 'error', mayStillLand(failure.fate) ? { outdated } : {});
}

const routeChanges = new ChangeGate();
const profileChanges = new ChangeGate();
const workoutCommands = new ChangeGate();
const commandOrder = new CommandSequence();
let routeDetailRequest: AbortController | null = null;

function applyLiveState(doc: LiveState, workoutTicket: number): void {
  batch(() => {
    live.value = doc;
    if (workoutCommands.mayApply(workoutTicket)) workout.value = doc.workout;
    const routeId = doc.recording.routeId;
    if (routeId && routeId !== activeRouteId.value) setActiveRoute(routeId);
  });
}

/** Counts the program's returns after an outage: what the page shows is read again at each. */
export const comebacks = signal(0);

function cameBack(): void {
  wakeRetriedReads();
  comebacks.value += 1;
  void loadRoutes();
  void loadWorkouts();
}

async function pollLiveState(): Promise<void> {
  const routeTicket = routeChanges.ticket();
  const workoutTicket = workoutCommands.ticket();
  const reply = await api.liveState();
  if (reply.ok) {
    const returned = online.value === false;
    online.value = true;
    if (returned) cameBack();
    noteCarriedOut(reply.carriedOut);
    if (routeChanges.mayApply(routeTicket)) applyLiveState(reply.value, workoutTicket);
  } else {
    online.value = false;
    // A phone whose pairing has ended pairs again rather than wait offline.
    if (reply.status === 401 && isLanBrowser()) {
      window.location.replace(PAIRING_PAGE);
      return;
    }
  }
  setTimeout(pollLiveState, LIVE_POLL_GAP_MS);
}

function sameProfile(a: Profile, b: Profile): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function takeProfile({ unreadable, ...next }: ProfileDocument): void {
  batch(() => {
    if (!sameProfile(next, profile.value)) profile.value = next;
    profileUnreadable.value = unreadable;
  });
  tellWhileItLasts('profile', unreadable ? unreadableFileText('profile', unreadable) : null);
  // The browser keeps the rider's last profile, never the defaults standing in for it.
  if (!unreadable) saveProfile(browserStore(), next);
}

async function pollProfile(): Promise<void> {
  const ticket = profileChanges.ticket();
  const reply = await api.profile();
  if (reply.ok && profileChanges.mayApply(ticket)) takeProfile(reply.value);
  setTimeout(pollProfile, PROFILE_POLL_GAP_MS);
}

/** Starts the two polls and the first loads; call once. */
export function startStore(): void {
  void pollLiveState();
  void pollProfile();
  void loadRoutes();
}

// Routes and workouts ---------------------------------------------------------

/** A newer read of a list supersedes the older one, which stops retrying. */
let routesRead = new AbortController();
let workoutsRead = new AbortController();

function supersede(read: AbortController): AbortController {
  read.abort();
  return new AbortController();
}

async function loadRoutes(): Promise<void> {
  const read = (routesRead = supersede(routesRead));
  const list = await readRetried((failures) => api.routes(failures), {
    signal: read.signal,
    onScreen: () => routeList.value !== null,
  });
  if (list === null) return;
  batch(() => {
    routeList.value = list;
    if (activeRouteId.value === null) setActiveRoute(list.activeRouteId);
  });
}

/** The active route changed: fetch it in full (cancelling an older fetch) and its workouts. */
function setActiveRoute(id: string): void {
  activeRouteId.value = id;
  const list = routeList.value;
  if (list && list.activeRouteId !== id) routeList.value = { ...list, activeRouteId: id };
  activeRoute.value = null;
  routeDetailRequest?.abort();
  const request = new AbortController();
  routeDetailRequest = request;
  void readRetried(() => api.route(id, request.signal), { signal: request.signal }).then((detail) => {
    if (detail !== null && !request.signal.aborted) activeRoute.value = detail;
  });
  void loadWorkouts();
}

/** The route whose workouts the list shows: another route's are no list of this one's. */
let workoutListRouteId: string | null = null;

async function loadWorkouts(): Promise<void> {
  const read = (workoutsRead = supersede(workoutsRead));
  const routeId = activeRouteId.value;
  const list = await readRetried((failures) => api.workouts(failures), {
    signal: read.signal,
    onScreen: () => workoutList.value !== null && workoutListRouteId === routeId,
  });
  if (list === null) return;
  workoutList.value = list;
  workoutListRouteId = routeId;
}

/** Picks a route to ride; refused while a workout holds the current one. */
export async function selectRoute(routeId: string): Promise<boolean> {
  if (workoutHoldsRoute.value) return false;
  const send = gated(routeChanges, api.selectRoute(routeId));
  const reply = await checkedCommand(send, ROUTES.routeSelect, rereadLive, () => undefined);
  if (!reply.ok) {
    tellFailure(reply);
    return false;
  }
  setActiveRoute(routeId);
  return true;
}

/** An import answers the whole new route list; the active route stays as it is. */
export function adoptRouteEntries(routes: RouteEntry[]): void {
  routeList.value = { activeRouteId: routeList.value?.activeRouteId ?? activeRouteId.value ?? '', routes };
}

/** Adds an uploaded GPX file to the route list. */
export async function importGpxRoute(filename: string, gpx: string): Promise<CommandReply<unknown, RouteList>> {
  const reply = await checkedCommand<{ routes: RouteEntry[] }, RouteList>(
    api.importGpx(filename, gpx),
    ROUTES.gpxImport,
    rereadRoutes,
    (list) => list,
  );
  if (reply.ok) adoptRouteEntries(reply.value.routes);
  return reply;
}

/**
 * Deletes a local GPX route. Deleting the active one moves the ride to the
 * default route, so polls begun before the reply must not bring the old id back.
 */
export async function deleteLocalRoute(routeId: string): Promise<CommandReply<RouteList, RouteList>> {
  const send = gated<RouteList>(routeChanges, api.deleteRoute(routeId));
  const reply = await checkedCommand(send, ROUTES.routeDelete, rereadRoutes, (list) => list);
  if (reply.ok) {
    const { activeRouteId: nowActive, routes } = reply.value;
    batch(() => {
      routeList.value = { activeRouteId: nowActive, routes };
      if (nowActive !== activeRouteId.value) setActiveRoute(nowActive);
    });
  }
  return reply;
}

export async function selectWorkout(workoutId: string): Promise<boolean> {
  const reply = await checkedCommand(api.selectWorkout(workoutId), ROUTES.workoutSelect, rereadLive, () => undefined);
  if (!reply.ok) {
    tellFailure(reply);
    return false;
  }
  if (workoutList.value) workoutList.value = { ...workoutList.value, activeWorkoutId: workoutId };
  return true;
}

/** Sends one workout command under `id`. */
function sendWorkoutCommand(request: WorkoutRequest, id: string) {
  const send = gated(workoutCommands, api.workoutCommand(request));
  const answer = (doc: LiveState) => ({ ok: true as const, workout: doc.workout });
  return checkedCommand(send, ROUTES.workoutCommand, rereadLive, answer, id);
}

/** Said when ■ failed to end the ride, where the recording panel offers the end. */
const RIDE_NOT_ENDED = '训练已停止，但这次骑行尚未结束 · 请在「本次记录」中点「结束骑行」';

/**
 * Sends one workout command. Start needs a trainer that takes control and is
 * refused here without a request; a stop makes the replies of every earlier
 * command stale. ■ ends the ride: a stop not carried out while the workout
 * stopped by itself (the program's own stall) is sent once more under its
 * own id, which ends the ride the rider asked to end and is never carried
 * out twice; failing that, the rider hears that the ride goes on. An
 * adjustment that failed while its workout ended tells no failure beside the
 * workout's end.
 */
export async function workoutCommand(request: WorkoutRequest): Promise<boolean> {
  clearNotice();
  if (request.action === 'start' && !trainerCanControl.value) {
    showNotice('请先连接支持控阻的骑行台');
    return false;
  }
  const order = commandOrder.send(request.action === 'stop');
  const id = newCommandId();
  let reply = await sendWorkoutCommand(request, id);
  const stopLeftOpen = (failed: CommandReply<unknown, LiveState>) =>
    request.action === 'stop' && !failed.ok && failed.state !== null && stopLeftRideOpen(failed.state);
  if (stopLeftOpen(reply)) reply = await sendWorkoutCommand(request, id);
  const current = commandOrder.accept(order);
  if (!reply.ok) {
    const outlived = reply.state !== null && adjustmentOutlived(request, reply.state.workout);
    const words = stopLeftOpen(reply) ? RIDE_NOT_ENDED : reply.message;
    if (current && !outlived) tellFailure(reply, words);
    return false;
  }
  if (current && reply.value.workout.routeId === activeRouteId.value) workout.value = reply.value.workout;
  return true;
}

// Profile -------------------------------------------------------------------

/** Sends a change of the profile. */
const changeProfile = (rule: RouteRule, send: CommandSend<ProfileDocument>) =>
  checkedCommand(gated(profileChanges, send), rule, rereadProfile, (next) => next);

/** Saves the settings and waits for the server: a failure is shown, never silently undone. */
export async function saveSettings(
  next: Omit<Profile, 'slopeDifficultyPct'>,
): Promise<CommandReply<ProfileDocument, ProfileDocument>> {
  const reply = await changeProfile(ROUTES.profileSave, api.saveProfile(next));
  if (reply.ok) takeProfile(reply.value);
  return reply;
}

export const slopeDifficulty = computed(() => slopeDifficultyShown(profile.value.slopeDifficultyPct));

/**
 * Counts only when the server echoes the value back. A change refused while
 * the profile's file cannot be read is told in the program's words, which
 * name the file, until the file reads again.
 */
export async function setSlopeDifficulty(value: number): Promise<boolean> {
  const reply = await changeProfile(ROUTES.slopeDifficulty, api.setSlopeDifficulty(value));
  if (reply.ok && reply.value.slopeDifficultyPct === value) {
    takeProfile(reply.value);
    return true;
  }
  if (reply.ok) {
    showNotice(ROUTES.slopeDifficulty.fallback);
    return false;
  }
  if (mayStillLand(reply.fate)) {
    tellFailure(reply);
    return false;
  }
  const now = await rereadProfile();
  if (now !== null) takeProfile(now.value);
  if (now?.value.unreadable) showNotice(reply.message, 'error', { outdated: () => profileUnreadable.value === null });
  else tellFailure(reply);
  return false;
}

export async function applyTrainingSuggestion(change: { ftp: number } | { maxHr: number }): Promise<boolean> {
  const reply = await changeProfile(ROUTES.trainingSuggestion, api.applyTrainingSuggestion(change));
  if (!reply.ok) {
    tellFailure(reply);
    return false;
  }
  takeProfile(reply.value);
  return true;
}

/**
 * Starts a workout as the rider expects: after a saved ride the new session
 * is made first, and a start the server would refuse says why without asking it.
 */
export async function startWorkout(request: Extract<WorkoutRequest, { action: 'start' }>): Promise<boolean> {
  clearNotice();
  const plan = startPlan(recording.value, workout.value, slotStatus('trainer')?.state === 'ready');
  if (plan.kind === 'refused') {
    showNotice(plan.reason);
    return false;
  }
  if (plan.kind === 'new-session-first' && trainerCanControl.value && !(await newRecording())) return false;
  return workoutCommand(request);
}

// Recording -------------------------------------------------------------------

/** Sends a recording command, whose change the live state shows. */
async function recordingStep(send: CommandSend<unknown>, rule: RouteRule): Promise<boolean> {
  clearNotice();
  const reply = await checkedCommand(send, rule, rereadLive, () => undefined);
  if (!reply.ok) tellFailure(reply);
  return reply.ok;
}

export const startRecording = (sessionId: string) =>
  recordingStep(api.recordingStart(sessionId), ROUTES.recordingStart);

export const newRecording = () => recordingStep(api.recordingNew(), ROUTES.recordingNew);

export const endRecording = (sessionId: string) => recordingStep(api.recordingEnd(sessionId), ROUTES.recordingEnd);

/**
 * A save choice of the finish dialog, which shows a refusal itself beside the
 * choices: answers its words, or null once the ride is saved or thrown away.
 */
export async function finishRecording(sessionId: string, choice: FinishChoice): Promise<string | null> {
  clearNotice();
  const send = api.recordingFinish(sessionId, choice);
  const reply = await checkedCommand(send, ROUTES.recordingFinish, rereadLive, () => undefined);
  return reply.ok ? null : finishFailureText(choice, reply, reply.state);
}

// Bluetooth devices -------------------------------------------------------------

/** Connects `device` to `slot`; the failure is the caller's to show. */
export const connectDevice = (slot: SlotName, device: ScannedDevice) =>
  checkedCommand(api.bleConnect({ slot, id: device.id }), ROUTES.bluetooth, rereadLive, () => undefined);

/** Disconnects the device of `slot`; the failure is the caller's to show. */
export const disconnectDevice = (slot: SlotName) =>
  checkedCommand(api.bleDisconnect({ slot }), ROUTES.bluetooth, rereadLive, () => undefined);
