// The analytics view: a full-screen panel over the cockpit. Its first half is
// the review of one ride ("单次复盘"); the fitness trends join it as a second
// tab of the same bar.
import { RideReview } from '../analysis/RideReview';
import { closeDialog } from '../state/ui';
import { Dialog } from './Dialog';

export function AnalyticsView() {
  return (
    <Dialog title="骑行分析" onClose={closeDialog} class="dialog-full analytics-view">
      <div class="segmented analytics-tabs" role="tablist" aria-label="分析">
        <button type="button" role="tab" aria-selected="true" class="is-on">
          单次复盘
        </button>
      </div>
      <div role="tabpanel" aria-label="单次复盘">
        <RideReview />
      </div>
    </Dialog>
  );
}
