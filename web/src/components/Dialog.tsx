// A modal panel with a title and a close button; Escape closes it too.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect } from 'preact/hooks';
import { Icon } from './Icon';

export function Dialog(props: { title: string; onClose?: () => void; children: ComponentChildren; class?: string }) {
  const { title, onClose } = props;
  // Listening from the moment the dialog is in the page: a plain effect runs
  // after the next paint, and an Escape pressed before it would be lost.
  useLayoutEffect(() => {
    if (!onClose) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div class="dialog-backdrop" onClick={(event) => event.target === event.currentTarget && onClose?.()}>
      <section class={`dialog ${props.class ?? ''}`} role="dialog" aria-modal="true" aria-label={title}>
        <header class="dialog-head">
          <h2>{title}</h2>
          {onClose && (
            <button type="button" class="icon-button" title="关闭" onClick={onClose}>
              <Icon name="close" />
            </button>
          )}
        </header>
        <div class="dialog-body">{props.children}</div>
      </section>
    </div>
  );
}
