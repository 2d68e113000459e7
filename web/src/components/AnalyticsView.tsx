// The analytics view: a full-screen panel over the cockpit with two halves as
// tabs, the review of one ride ("单次复盘") and, in a program built with the
// fitnessTrends switch on, the fitness trends of all rides ("体能趋势").
import { useState } from 'preact/hooks';
import { RideReview } from '../analysis/RideReview';
import { live } from '../state/store';
import { closeDialog } from '../state/ui';
import { TrendsView } from '../trends/TrendsView';
import { Dialog } from './Dialog';

type AnalyticsTab = 'review' | 'trends';

const TAB_LABELS: Record<AnalyticsTab, string> = { review: '单次复盘', trends: '体能趋势' };

export function AnalyticsView() {
  const [chosen, setChosen] = useState<AnalyticsTab>('review');
  const tabs: AnalyticsTab[] = live.value?.features.fitnessTrends ? ['review', 'trends'] : ['review'];
  const tab = tabs.includes(chosen) ? chosen : 'review';
  return (
    <Dialog title="骑行分析" onClose={closeDialog} class="dialog-full analytics-view">
      <div class="segmented analytics-tabs" role="tablist" aria-label="分析">
        {tabs.map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={tab === t}
            class={tab === t ? 'is-on' : ''}
            onClick={() => setChosen(t)}
          >
            {TAB_LABELS[t]}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={TAB_LABELS[tab]}>
        {tab === 'review' ? <RideReview /> : <TrendsView />}
      </div>
    </Dialog>
  );
}
