// What the interface itself has open: which dialog, which device slot the
// Bluetooth dialog is picking for, and the dialogs shown now (the page's
// notice shows in the one on top, as the backdrop hides the page).
import { signal } from '@preact/signals';
import type { SlotName } from '../api/types';

export type DialogName = 'route' | 'strava' | 'bluetooth' | 'settings' | 'fan' | 'analytics' | 'network';

export const openDialog = signal<DialogName | null>(null);
export const bluetoothSlot = signal<SlotName>('trainer');

export function openBluetooth(slot: SlotName): void {
  bluetoothSlot.value = slot;
  openDialog.value = 'bluetooth';
}

export function closeDialog(): void {
  openDialog.value = null;
}

/** The dialogs shown now, each by a token of its own, the one on top last. */
export const shownDialogs = signal<readonly object[]>([]);
