// A row of buttons of which one is chosen: the segmented control of every
// picker (mode, panel, power display, opacity, time range) and the tabs of the
// analytics view and the Bluetooth dialog. As radios it is a radio group; as
// tabs a tab list, whose panel the caller draws beside it. Either is one stop
// of the Tab key, on the chosen button; the arrow keys choose the next one
// (radios all four, tabs left and right), Home and End the first and last.
import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';

export interface SegmentedOption<T> {
  value: T;
  label: ComponentChildren;
}

/** How far each key moves the choice along the row, or to which end. */
const RADIO_STEPS: Record<string, number | 'first' | 'last'> = {
  ArrowRight: 1,
  ArrowDown: 1,
  ArrowLeft: -1,
  ArrowUp: -1,
  Home: 'first',
  End: 'last',
};
const TAB_STEPS: Record<string, number | 'first' | 'last'> = {
  ArrowRight: 1,
  ArrowLeft: -1,
  Home: 'first',
  End: 'last',
};

/** The option a key leads to from `index` (-1: none chosen) among `count`, wrapping at either end. */
function steppedIndex(step: number | 'first' | 'last', index: number, count: number): number {
  if (step === 'first') return 0;
  if (step === 'last') return count - 1;
  if (index < 0) return step > 0 ? 0 : count - 1;
  return (index + step + count) % count;
}

export function Segmented<T extends string | number>({
  options,
  value,
  onChange,
  label,
  role = 'radio',
  class: className = 'segmented',
  disabled = false,
}: {
  options: readonly SegmentedOption<T>[];
  /** The chosen option's value; one that no option has leaves every button off. */
  value: T;
  /** Called only for a choice other than the current one. */
  onChange: (value: T) => void;
  /** The group's accessible name. */
  label?: string;
  role?: 'radio' | 'tab';
  /** The row's classes: "segmented" and its modifiers, or "tabs". */
  class?: string;
  disabled?: boolean;
}) {
  const row = useRef<HTMLDivElement>(null);
  const chosen = options.findIndex((option) => option.value === value);
  const steps = role === 'radio' ? RADIO_STEPS : TAB_STEPS;
  const onKeyDown = (event: KeyboardEvent) => {
    const step = steps[event.key];
    if (step === undefined || options.length === 0) return;
    event.preventDefault();
    const next = steppedIndex(step, chosen, options.length);
    row.current?.querySelectorAll<HTMLElement>(`[role="${role}"]`)[next]?.focus();
    if (next !== chosen) onChange(options[next].value);
  };
  return (
    <div
      ref={row}
      class={className}
      role={role === 'radio' ? 'radiogroup' : 'tablist'}
      aria-label={label}
      onKeyDown={onKeyDown}
    >
      {options.map((option, index) => {
        const on = index === chosen;
        return (
          <button
            key={option.value}
            type="button"
            role={role}
            aria-checked={role === 'radio' ? on : undefined}
            aria-selected={role === 'tab' ? on : undefined}
            class={on ? 'is-on' : ''}
            tabIndex={on || (chosen < 0 && index === 0) ? 0 : -1}
            disabled={disabled}
            onClick={() => !on && onChange(option.value)}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
