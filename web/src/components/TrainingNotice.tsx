export function TrainingNotice() {
  return null;
}
