// The one line of feedback: a failed request's message, which stays until
// the rider dismisses it or acts again, a read still failing, which goes by
// itself once it succeeds (and comes back after a dismissal when its words
// change), or a confirmation that goes by itself. It takes a line of its own
// under the top bar, or heads the dialog on top while one is shown.
import { dismissNotice, notice } from '../state/reads';
import { shownDialogs } from '../state/ui';
import { Icon } from './Icon';

export function NoticeBar({ inDialog = false }: { inDialog?: boolean }) {
  const n = notice.value;
  if (!n || (!inDialog && shownDialogs.value.length > 0)) return null;
  return (
    <div key={n.id} class={`notice notice-${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'}>
      <span>
        {n.text}
        {n.retrying && <span class="dim"> · 正在重试…</span>}
      </span>
      {n.kind === 'error' && (
        <button type="button" class="icon-button notice-close" title="知道了" onClick={() => dismissNotice(n.id)}>
          <Icon name="close" />
        </button>
      )}
    </div>
  );
}
