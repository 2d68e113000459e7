// The room fan as the server last reported it. It is read until it answers
// when the live state says the fan feature is on (and again after an
// outage), every few seconds while the fan dialog is open, and replaced by
// every command's reply.
import { api, ROUTES } from '../api/client';
import type { FanCommand, FanState } from '../api/types';
import { ServedState } from './served_state';

// A read that left the server before a command's answer must not undo it.
const fan = new ServedState<FanState, FanCommand>(api.fan, api.fanCommand, ROUTES.fan);

export const fanState = fan.state;

/** How often the open fan dialog asks again: the server reads the fan as often. */
export const FAN_REFRESH_MS = 5000;

/** Asks once: the error text, null on success, undefined when a command answered meanwhile. */
export const refreshFan = () => fan.refresh();

/** Reads the fan state until it answers: the fan's button shows only once it is known. */
export const loadFan = (signal: AbortSignal) => fan.load({ signal });

/** Sends one command; returns the error text on failure. */
export const commandFan = (command: FanCommand) => fan.change(command);
