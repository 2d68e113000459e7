export function WorkoutPanel() {
  return null;
}
