export function PowerChart() {
  return null;
}
