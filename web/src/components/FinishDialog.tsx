export function FinishDialog() {
  return null;
}
