// After a save the server may suggest a higher FTP or max heart rate from the
// ride just saved; the rider takes each over or dismisses the notice.
import { useState } from 'preact/hooks';
import { applyTrainingSuggestion, profile, recording } from '../state/store';
import { whileOnline } from './needsProgram';

export function TrainingNotice() {
  const status = recording.value;
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [taken, setTaken] = useState<string[]>([]);
  const suggestions = status?.trainingSuggestions;
  if (!status || !suggestions || dismissed === status.sessionId) return null;
  const items = [
    suggestions.ftp && {
      key: 'ftp',
      label: 'FTP',
      unit: 'W',
      value: Math.round(suggestions.ftp.value),
      now: profile.value.ftp,
    },
    suggestions.maxHr && {
      key: 'maxHr',
      label: '最大心率',
      unit: 'bpm',
      value: Math.round(suggestions.maxHr.value),
      now: profile.value.maxHr,
    },
  ].filter((item): item is { key: 'ftp' | 'maxHr'; label: string; unit: string; value: number; now: number } => !!item);
  const open = items.filter((item) => !taken.includes(`${status.sessionId}:${item.key}`));
  if (open.length === 0) return null;

  return (
    <aside class="training-notice" role="status" aria-label="训练建议">
      <h3>训练建议</h3>
      {open.map((item) => (
        <div key={item.key} class="suggestion">
          <span>
            这次骑行显示你的{item.label}可能已提高到 <b class="figure">{item.value}</b> {item.unit}（当前{' '}
            {Math.round(item.now)}）
          </span>
          <button
            type="button"
            class="primary"
            {...whileOnline()}
            onClick={async () => {
              const change = item.key === 'ftp' ? { ftp: item.value } : { maxHr: item.value };
              if (await applyTrainingSuggestion(change)) setTaken([...taken, `${status.sessionId}:${item.key}`]);
            }}
          >
            采用
          </button>
        </div>
      ))}
      <button type="button" onClick={() => setDismissed(status.sessionId)}>
        忽略
      </button>
    </aside>
  );
}
