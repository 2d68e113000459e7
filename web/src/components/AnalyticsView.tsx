// The analytics view: a full-screen panel over the cockpit with two halves as
// tabs, the review of one ride ("单次复盘") and, in a program built with the
// fitnessTrends switch on, the fitness trends of all rides ("体能趋势").
import { useState } from 'preact/hooks';
import { RideReview } from '../analysis/RideReview';
import { live } from '../state/store';
import { closeDialog } from '../state/ui';
import { TrendsView } from '../trends/TrendsView';
import { Dialog } from './Dialog';
import { Segmented } from './Segmented';

type AnalyticsTab = 'review' | 'trends';

const TAB_LABELS: Record<AnalyticsTab, string> = { review: '单次复盘', trends: '体能趋势' };

export function AnalyticsView() {
  const [chosen, setChosen] = useState<AnalyticsTab>('review');
  const tabs: AnalyticsTab[] = live.value?.features.fitnessTrends ? ['review', 'trends'] : ['review'];
  const tab = tabs.includes(chosen) ? chosen : 'review';
  return (
    <Dialog title="骑行分析" onClose={closeDialog} class="dialog-full analytics-view">
      <Segmented
        options={tabs.map((t) => ({ value: t, label: TAB_LABELS[t] }))}
        value={tab}
        onChange={setChosen}
        label="分析"
        role="tab"
        class="segmented analytics-tabs"
      />
      <div role="tabpanel" aria-label={TAB_LABELS[tab]}>
        {tab === 'review' ? <RideReview /> : <TrendsView />}
      </div>
    </Dialog>
  );
}
