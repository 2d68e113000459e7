// The room fan as the server last reported it. It is read until it answers
// when the live state says the fan feature is on (and again after an
// outage), every few seconds while the fan dialog is open, and replaced by
// every command's reply.
import { signal } from '@preact/signals';
import { api } from '../api/client';
import type { FanCommand, FanState } from '../api/types';
import { ChangeGate } from './sequencing';
import { readRetried } from './reads';

export const fanState = signal<FanState | null>(null);

/** How often the open fan dialog asks again: the server reads the fan as often. */
export const FAN_REFRESH_MS = 5000;

// A read that left the server before a command's answer must not undo it.
const commands = new ChangeGate();

/**
 * Asks the server for the fan state; returns the error text on failure, null
 * on success, and undefined when a command answered meanwhile: its answer,
 * success or failure, is the newer word.
 */
export async function refreshFan(): Promise<string | null | undefined> {
  const ticket = commands.ticket();
  const reply = await api.fan();
  if (!commands.mayApply(ticket)) return undefined;
  if (!reply.ok) return reply.message;
  fanState.value = reply.value;
  return null;
}

/** Reads the fan state until it answers: the fan's button shows only once it is known. */
export async function loadFan(signal: AbortSignal): Promise<void> {
  let ticket = commands.ticket();
  const state = await readRetried(
    (failures) => {
      ticket = commands.ticket();
      return api.fan(failures);
    },
    // After an outage the fan's button shows already: only its first read is told.
    { signal, onScreen: () => fanState.value !== null },
  );
  if (state !== null && commands.mayApply(ticket)) fanState.value = state;
}

/** Sends one command; returns the error text on failure. */
export async function commandFan(command: FanCommand): Promise<string | null> {
  const answered = commands.begin();
  try {
    const reply = await api.fanCommand(command);
    if (!reply.ok) return reply.message;
    fanState.value = reply.value;
    return null;
  } finally {
    answered();
  }
}
