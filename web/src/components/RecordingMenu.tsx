export function RecordingMenu() {
  return null;
}
