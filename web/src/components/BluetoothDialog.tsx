export function BluetoothDialog() {
  return null;
}
