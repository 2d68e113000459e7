// The one line of feedback: a failed request's message or a confirmation.
import { notice } from '../state/store';

export function NoticeBar() {
  const n = notice.value;
  if (!n) return null;
  return (
    <div key={n.id} class={`notice notice-${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'}>
      {n.text}
    </div>
  );
}
