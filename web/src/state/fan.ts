// The room fan as the server last reported it. It is asked for when the live
// state says the fan feature is on, and replaced by every command's reply.
import { signal } from '@preact/signals';
import { api } from '../api/client';
import type { FanCommand, FanState } from '../api/types';

export const fanState = signal<FanState | null>(null);

/** Asks the server for the fan state; returns the error text on failure. */
export async function refreshFan(): Promise<string | null> {
  const reply = await api.fan();
  if (!reply.ok) return reply.message;
  fanState.value = reply.value;
  return null;
}

/** Sends one command; returns the error text on failure. */
export async function commandFan(command: FanCommand): Promise<string | null> {
  const reply = await api.fanCommand(command);
  if (!reply.ok) return reply.message;
  fanState.value = reply.value;
  return null;
}
