// Which state shows a command's change in force. Read again after a
// command whose answer was lost (api/command.ts), it decides whether a
// failure is told at all; a failure told goes once the state shows it. Pure.
import type {
  FanCommand,
  FanState,
  LiveState,
  NetworkAction,
  NetworkState,
  Profile,
  RecorderStatus,
  RouteList,
  SlotName,
  WorkoutRequest,
  WorkoutSnapshot,
} from '../api/types';
import { rideIsOpen, workoutHoldsTrainer } from '../cockpit/ride_flow';

/** What ends a ride: ■ (the workout's stop, which ends the ride too), 结束骑行, or a save choice of the finish dialog. */
export type RideEnding = { kind: 'stop' } | { kind: 'end' | 'finish'; sessionId: string };

/**
 * Whether the state shows the ending carried out: the workout stopped and
 * its ride ended, the ride ended (or saved since), the ride saved or thrown
 * away. A workout that stopped by itself (the program's own stall) while the
 * ride goes on is no ■ carried out: the rider asked to end the ride.
 */
export function rideEndingLanded(ending: RideEnding, status: RecorderStatus, workout: WorkoutSnapshot | null): boolean {
  if (ending.kind === 'stop') return !workout?.busy && !rideIsOpen(status);
  if (status.sessionId !== ending.sessionId) return true;
  return ending.kind === 'end'
    ? status.state === 'pending_save' || status.state === 'finished'
    : status.state !== 'pending_save';
}

/** ■ left the ride open: the workout stopped (by itself, or by a stop whose ride end failed) but the ride records on. */
export const stopLeftRideOpen = (doc: LiveState): boolean =>
  !workoutHoldsTrainer(doc.workout) && rideIsOpen(doc.recording);

/** Whether `after` lies from `before` in the direction of `delta`. */
const movedBy = (before: number | undefined, after: number | undefined, delta: number) =>
  before !== undefined && after !== undefined && Math.sign(after - before) === Math.sign(delta);

/**
 * Whether the live state shows a workout command carried out; `before` is
 * the workout as the page showed it when the rider pressed. An adjustment of
 * a workout that has ended since has nothing left to adjust: the panel tells
 * how it ended, and no failure of the adjustment is told beside it.
 */
export function workoutCommandLanded(request: WorkoutRequest, before: WorkoutSnapshot | null, doc: LiveState): boolean {
  const after = doc.workout;
  if (request.action === 'start') return after.busy && (!request.workoutId || after.workoutId === request.workoutId);
  if (request.action === 'stop') return rideEndingLanded({ kind: 'stop' }, doc.recording, after);
  if (!after.busy) return true;
  if (before === null) return false;
  switch (request.action) {
    case 'pause':
      return after.state === 'paused';
    case 'resume':
      return after.state !== 'paused';
    case 'skip':
      return after.stage > before.stage;
    case 'previous':
      // At the first stage, previous starts it again.
      return (
        after.stage < before.stage ||
        (after.stage === before.stage && (after.stageElapsed ?? 0) < (before.stageElapsed ?? 0))
      );
    case 'extend':
      return after.stage === before.stage && (after.stageDuration ?? 0) > (before.stageDuration ?? 0);
    case 'bias':
      return movedBy(before.biasPct, after.biasPct, request.delta_pct);
    case 'adjust_target':
      return movedBy(before.freeWatts, after.freeWatts, request.delta_watts);
    case 'switch_mode':
      return after.mode === request.mode;
  }
}

/** The workout the panel offers is the one chosen. */
export const workoutChosen = (workoutId: string, doc: LiveState): boolean => doc.selectedWorkoutId === workoutId;

/** The route ridden is the one chosen. */
export const routeChosen = (routeId: string, doc: LiveState): boolean => doc.recording.routeId === routeId;

/** A deleted route is gone from the list. */
export const routeGone = (routeId: string, list: RouteList): boolean => !list.routes.some((r) => r.id === routeId);

/** The profile holds every value the change sent. */
export const profileHolds = (change: Partial<Profile>, profile: Profile): boolean =>
  (Object.keys(change) as (keyof Profile)[]).every((key) => profile[key] === change[key]);

/** The recording of session `sessionId` was started: it is armed or records. */
export const recordingStarted = (sessionId: string, status: RecorderStatus): boolean =>
  status.sessionId === sessionId && rideIsOpen(status);

/** A new session replaced `previousSessionId`. */
export const newSessionMade = (previousSessionId: string | null, status: RecorderStatus): boolean =>
  status.sessionId !== previousSessionId;

export function fanCommandLanded(command: FanCommand, fan: FanState): boolean {
  switch (command.action) {
    case 'power':
      return fan.state?.on === command.on;
    case 'speed':
      return fan.state?.percent === command.percent;
    case 'automatic':
      return fan.automatic === command.enabled;
  }
}

/** A new pairing code cannot be told from the one before it: sharing on with a code is all there is to see. */
export function networkActionLanded(action: NetworkAction, state: NetworkState): boolean {
  switch (action.action) {
    case 'invite':
      return state.enabled && state.code !== null;
    case 'disable':
      return !state.enabled;
    case 'port':
      return state.savedPort === action.port;
  }
}

/** A device command on `slot`: connecting to the device named `name` ('' when it has none), or disconnecting. */
export type DeviceCommand = { kind: 'connect'; slot: SlotName; name: string } | { kind: 'disconnect'; slot: SlotName };

export function deviceCommandLanded(command: DeviceCommand, doc: LiveState): boolean {
  const status = doc.sensors[command.slot]?.status ?? null;
  if (command.kind === 'disconnect') return status === null || status.state === 'idle';
  return (
    status !== null &&
    (status.state === 'connecting' || status.state === 'ready') &&
    (command.name === '' || status.name === command.name)
  );
}
