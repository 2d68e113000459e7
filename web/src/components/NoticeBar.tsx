// The one line of feedback: a failed request's message, which stays until
// the rider dismisses it or acts again (a read being tried again goes by
// itself once it succeeds), or a confirmation that goes by itself.
import { clearNotice, notice } from '../state/store';
import { Icon } from './Icon';

export function NoticeBar() {
  const n = notice.value;
  if (!n) return null;
  return (
    <div key={n.id} class={`notice notice-${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'}>
      <span>
        {n.text}
        {n.retrying && <span class="dim"> · 正在重试…</span>}
      </span>
      {n.kind === 'error' && (
        <button type="button" class="icon-button notice-close" title="知道了" onClick={() => clearNotice()}>
          <Icon name="close" />
        </button>
      )}
    </div>
  );
}
