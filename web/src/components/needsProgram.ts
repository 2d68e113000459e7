// Controls that need the program: while it is away each is disabled and
// described by the page's one sentence why (the top bar holds it), and a
// file link is no link at all, so that nothing invites a press that cannot work.
import { offlineReason } from '../state/store';

/** The id of the sentence that says why a control that needs the program cannot be pressed. */
export const OFFLINE_REASON_ID = 'offline-reason';

/**
 * A control's props: disabled while the program is away (described by why,
 * over any description of the control's own) or while `blocked`.
 */
export function whileOnline(blocked = false): { disabled: boolean; 'aria-describedby'?: string } {
  return offlineReason.value === null
    ? { disabled: blocked }
    : { disabled: true, 'aria-describedby': OFFLINE_REASON_ID };
}

type LinkProps = { href?: string; 'aria-disabled'?: 'true'; 'aria-describedby'?: string };

/** A link's props: its address, or, while the program is away, none, which leaves a link that cannot be followed. */
export function linkWhileOnline(href: string): LinkProps {
  return offlineReason.value === null ? { href } : { 'aria-disabled': 'true', 'aria-describedby': OFFLINE_REASON_ID };
}

/**
 * A download link's props: as `linkWhileOnline`, with an empty download name
 * so that the program names the file (a bare `download` names it "true").
 */
export function fileLink(href: string): LinkProps & { download: '' } {
  return { ...linkWhileOnline(href), download: '' };
}
