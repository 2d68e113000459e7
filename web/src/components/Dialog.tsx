// A modal panel with a title and a close button, and the focus rules every
// dialog of the page follows (`useDialogFocus`): it takes the keyboard's
// focus when it opens, keeps Tab inside until it is closed or answered,
// closes on Escape where closing loses nothing, and gives the focus back
// when it closes. An action that disables the control pressed gives the
// focus back to it too (`useKeptFocus`). While the program is away a dialog
// says so first, as its controls that need it are disabled.
import type { ComponentChildren, RefObject } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { offlineReason } from '../state/store';
import { shownDialogs } from '../state/ui';
import { Icon } from './Icon';
import { NoticeBar } from './NoticeBar';

/** What Tab can reach inside `root`, in order. */
function tabbable(root: Element): HTMLElement[] {
  return [
    ...root.querySelectorAll<HTMLElement>('a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])'),
  ].filter(
    (node) =>
      !(node as HTMLButtonElement).disabled &&
      node.tabIndex >= 0 &&
      node.getClientRects().length > 0 &&
      getComputedStyle(node).visibility !== 'hidden',
  );
}

/** The open modal drawn last, which is the one on top. */
function topmostModal(): Element | null {
  const modals = document.querySelectorAll('[aria-modal="true"]');
  return modals[modals.length - 1] ?? null;
}

function focusLost(): boolean {
  return !document.activeElement || document.activeElement === document.body;
}

// Where a dialog that has just closed gives the focus back, for a dialog that
// opens in its place in the same render (settings → network): that one gives
// the focus back there in turn.
let handedOver: HTMLElement | null = null;

export interface DialogFocus {
  /**
   * A modal dialog handles the keys while it is the one on top; a question in
   * the page (not modal) while it shows and no modal dialog is open. Either
   * keeps Tab and Shift+Tab inside, from wherever the focus is.
   */
  modal: boolean;
  /** The control the rider most likely wants; by default the first one. */
  initial?: () => HTMLElement | null;
  /** Closes the dialog; without it Escape does nothing. */
  onEscape?: () => void;
  /** Where the focus goes back when what opened the dialog has left the page. */
  returnTo?: () => HTMLElement | null;
}

export function useDialogFocus(root: RefObject<HTMLElement>, focus: DialogFocus): void {
  const current = useRef(focus);
  current.current = focus;
  // From the moment the dialog is in the page: a plain effect runs after the
  // next paint, and an Escape or a Tab pressed before it would be lost.
  useLayoutEffect(() => {
    const node = root.current!;
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body ? active : handedOver;
    (current.current.initial?.() ?? tabbable(node)[0] ?? node).focus();

    const onKey = (event: KeyboardEvent) => {
      const { modal, onEscape } = current.current;
      const top = topmostModal();
      if (modal ? top !== node : top !== null || node.getClientRects().length === 0) return;
      if (event.key === 'Escape' && onEscape) {
        event.preventDefault();
        onEscape();
      } else if (event.key === 'Tab') {
        const controls = tabbable(node);
        const at = controls.indexOf(document.activeElement as HTMLElement);
        // From outside the controls, or past either end, the focus comes round to the other end.
        if (at !== -1 && at !== (event.shiftKey ? 0 : controls.length - 1)) return;
        event.preventDefault();
        controls[event.shiftKey ? controls.length - 1 : 0]?.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      const back = () => (opener?.isConnected ? opener : (current.current.returnTo?.() ?? null));
      handedOver = back();
      // Once the page has rendered without the dialog, unless something else
      // (a dialog opened in its place) has taken the focus meanwhile.
      queueMicrotask(() => {
        handedOver = null;
        if (focusLost()) back()?.focus();
      });
    };
  }, []);
}

/**
 * Keeps the keyboard's focus through an action that disables the control
 * pressed, which drops the focus to the page. Call the answer as the action
 * starts, and what it answers once the action has ended: when the page is
 * next drawn with the control usable and the focus has fallen to the page,
 * it returns to the control, or to `fallback()` when the control has left
 * the page (the start of a workout gives way to its controls).
 */
export function useKeptFocus(fallback?: () => HTMLElement | null): () => () => void {
  const kept = useRef<{ control: HTMLElement | null; ended: boolean } | null>(null);
  const current = useRef(fallback);
  current.current = fallback;
  useEffect(() => {
    const action = kept.current;
    if (!action?.ended) return;
    const { control } = action;
    const target = control?.isConnected ? control : (current.current?.() ?? null);
    // Not drawn usable again yet: the next drawing of the page tries again.
    if (focusLost() && (target as HTMLButtonElement | null)?.disabled) return;
    kept.current = null;
    // Still on the control, or moved on by the rider meanwhile.
    if (!focusLost()) return;
    target?.focus();
  });
  return () => {
    const active = document.activeElement;
    const action = { control: active instanceof HTMLElement && active !== document.body ? active : null, ended: false };
    kept.current = action;
    return () => {
      action.ended = true;
    };
  };
}

export function Dialog(props: {
  title: string;
  onClose?: () => void;
  children: ComponentChildren;
  class?: string;
  /** Where the focus goes back when what opened the dialog has left the page. */
  returnTo?: () => HTMLElement | null;
}) {
  const { title, onClose } = props;
  const section = useRef<HTMLElement>(null);
  const token = useRef({});
  useLayoutEffect(() => {
    const me = token.current;
    shownDialogs.value = [...shownDialogs.value, me];
    return () => {
      shownDialogs.value = shownDialogs.value.filter((dialog) => dialog !== me);
    };
  }, []);
  useDialogFocus(section, {
    modal: true,
    // A control marked data-autofocus, else the first one of the body, else the close button.
    initial: () => {
      const node = section.current!;
      const wanted = node.querySelector<HTMLElement>('[data-autofocus]');
      if (wanted && tabbable(node).includes(wanted)) return wanted;
      return tabbable(node.querySelector('.dialog-body')!)[0] ?? null;
    },
    onEscape: onClose,
    returnTo: props.returnTo,
  });
  return (
    <div class="dialog-backdrop" onClick={(event) => event.target === event.currentTarget && onClose?.()}>
      <section
        ref={section}
        class={`dialog ${props.class ?? ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
      >
        <header class="dialog-head">
          <h2>{title}</h2>
          {onClose && (
            <button type="button" class="icon-button" title="关闭" onClick={onClose}>
              <Icon name="close" />
            </button>
          )}
        </header>
        <div class="dialog-body">
          {shownDialogs.value.at(-1) === token.current && <NoticeBar inDialog />}
          {offlineReason.value && (
            <p class="blocked-reason dialog-offline" role="status">
              {offlineReason.value}
            </p>
          )}
          {props.children}
        </div>
      </section>
    </div>
  );
}
