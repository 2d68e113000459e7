// A row of buttons of which one is chosen: the segmented control of every
// picker (mode, panel, power display, opacity, time range) and the tabs of the
// analytics view and the Bluetooth dialog. As radios it is a radio group; as
// tabs a tab list, whose panel the caller draws beside it.
import type { ComponentChildren } from 'preact';

export interface SegmentedOption<T> {
  value: T;
  label: ComponentChildren;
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
  return (
    <div class={className} role={role === 'radio' ? 'radiogroup' : 'tablist'} aria-label={label}>
      {options.map((option) => {
        const on = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            role={role}
            aria-checked={role === 'radio' ? on : undefined}
            aria-selected={role === 'tab' ? on : undefined}
            class={on ? 'is-on' : ''}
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
