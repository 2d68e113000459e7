// What the interface itself has open: which dialog, and which device slot
// the Bluetooth dialog is picking for.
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
