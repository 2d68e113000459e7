// Layout checks of whatever the page shows now, for a table of states: no
// control lies under another part of the page or runs off the screen, no
// control's label is cut short, no text runs under a control, no floating
// panel hides part of what it holds below a fold it does not show, the map's
// attribution lies over nothing, and on a touch screen every control is a
// thumb's size. Each
// answers the list of faults it found, empty when none.

/** What a rider can press or type into; the map's own surface lies under everything on purpose. */
const CONTROLS =
  'button, select, input, textarea, a[href], [role="radio"], [role="tab"], [tabindex="0"]:not(.leaflet-container)';

/**
 * Once the page has drawn what it just changed: the frame's measurements
 * (the dock's height, which places the map's buttons) follow a frame later.
 */
const settled = (page) =>
  page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

/**
 * Every visible control whose centre, where it lies on screen and inside
 * whatever scrolls it, hits something else: the point where a tap lands
 * answers the control itself, a part of it, or the label that holds it.
 * Controls hidden on purpose (the file input behind its label), those
 * scrolled out of their box and those behind an open modal dialog are not
 * there to be reached.
 */
export async function checkControlsUncovered(page) {
  await settled(page);
  return page.evaluate((selector) => {
    const describe = (node) =>
      `${node.tagName.toLowerCase()}${node.className && typeof node.className === 'string' ? `.${node.className.trim().split(/\s+/).join('.')}` : ''} "${(node.getAttribute('aria-label') || node.textContent || node.getAttribute('title') || '').trim().slice(0, 24)}"`;
    const faults = [];
    // Behind an open modal dialog nothing is meant to be reached.
    const modals = document.querySelectorAll('[aria-modal="true"]');
    const scope = modals[modals.length - 1] ?? document;
    for (const control of scope.querySelectorAll(selector)) {
      const box = control.getBoundingClientRect();
      const style = getComputedStyle(control);
      if (box.width < 2 || box.height < 2 || style.visibility === 'hidden' || Number(style.opacity) === 0) continue;
      const x = box.left + box.width / 2;
      const y = box.top + box.height / 2;
      if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
      let clipped = false;
      for (let up = control.parentElement; up && !clipped; up = up.parentElement) {
        if (getComputedStyle(up).overflow === 'visible') continue;
        const clip = up.getBoundingClientRect();
        clipped = x < clip.left || x > clip.right || y < clip.top || y > clip.bottom;
      }
      if (clipped) continue;
      const hit = document.elementFromPoint(x, y);
      if (hit && (control.contains(hit) || hit.closest('label')?.contains(control))) continue;
      faults.push(
        `${describe(control)} at ${Math.round(x)},${Math.round(y)} lies under ${hit ? describe(hit) : 'nothing'}`,
      );
    }
    return faults;
  }, CONTROLS);
}

/**
 * Every floating panel over the map that holds more below its fold and does
 * not show it (a phone shows no scroll bar): such a panel fades out there.
 */
export async function checkFoldsShown(page) {
  await settled(page);
  return page.evaluate(() =>
    [...document.querySelectorAll('.hud-panel')]
      .filter((panel) => panel.getClientRects().length > 0)
      .filter((panel) => panel.scrollHeight - panel.scrollTop - panel.clientHeight > 1)
      .filter((panel) => getComputedStyle(panel).maskImage === 'none')
      .map(
        (panel) =>
          `.${panel.className.split(' ').join('.')} hides ${panel.scrollHeight - panel.clientHeight} px below an unmarked fold`,
      ),
  );
}

/**
 * Every visible control smaller than `least` px either way; a checkbox or a
 * radio button counts with the label around it, which takes the tap too.
 */
export async function checkTargetSizes(page, least = 44) {
  await settled(page);
  return page.evaluate(
    ({ selector, least }) => {
      const faults = [];
      for (const control of document.querySelectorAll(selector)) {
        const style = getComputedStyle(control);
        if (control.getClientRects().length === 0 || style.visibility === 'hidden') continue;
        const target = control.matches('input[type="checkbox"], input[type="radio"], input[type="file"]')
          ? (control.closest('label') ?? control)
          : control;
        const box = target.getBoundingClientRect();
        if (box.width >= least - 0.5 && box.height >= least - 0.5) continue;
        const name = (
          control.getAttribute('aria-label') ||
          control.textContent ||
          control.getAttribute('title') ||
          control.tagName
        )
          .trim()
          .slice(0, 24);
        faults.push(`"${name}" is ${Math.round(box.width)}×${Math.round(box.height)}`);
      }
      return faults;
    },
    { selector: CONTROLS, least },
  );
}

/**
 * Every visible control that is cut off: running past the edge of the
 * screen, or past a box that hides what overflows it. A box that scrolls
 * cuts off on purpose (a list scrolled past its fold), so it only bounds
 * where the control can be seen.
 */
export async function checkControlsOnScreen(page) {
  await settled(page);
  return page.evaluate((selector) => {
    const inside = (a, b) =>
      a.left >= b.left - 0.5 && a.top >= b.top - 0.5 && a.right <= b.right + 0.5 && a.bottom <= b.bottom + 0.5;
    const faults = [];
    for (const control of document.querySelectorAll(selector)) {
      const style = getComputedStyle(control);
      if (control.getClientRects().length === 0 || style.visibility === 'hidden') continue;
      // What a box that scrolls lets be seen of the control, from the innermost box out.
      const { left, top, right, bottom } = control.getBoundingClientRect();
      const box = { left, top, right, bottom };
      let cutBy = null;
      for (let up = control.parentElement; up && !cutBy; up = up.parentElement) {
        const { overflowX, overflowY } = getComputedStyle(up);
        if (overflowX === 'visible' && overflowY === 'visible') continue;
        const clip = up.getBoundingClientRect();
        if (/auto|scroll/.test(overflowX + overflowY)) {
          box.left = Math.max(box.left, clip.left);
          box.top = Math.max(box.top, clip.top);
          box.right = Math.min(box.right, clip.right);
          box.bottom = Math.min(box.bottom, clip.bottom);
        } else if (!inside(box, clip)) {
          cutBy = up;
        }
      }
      // Scrolled wholly out of sight: not there to be seen at all.
      if (box.right <= box.left || box.bottom <= box.top) continue;
      const name = (control.getAttribute('aria-label') || control.textContent || control.tagName).trim().slice(0, 24);
      if (cutBy) faults.push(`"${name}" is cut off by .${[...cutBy.classList].join('.') || cutBy.tagName}`);
      else if (!inside(box, { left: 0, top: 0, right: innerWidth, bottom: innerHeight }))
        faults.push(`"${name}" runs off the screen`);
    }
    return faults;
  }, CONTROLS);
}

/**
 * Every element matching `selector` (a note with its buttons) that the page
 * shows but not wholly: part of it lies below the fold of a panel that
 * scrolls, or off the screen.
 */
export async function checkWhollyInView(page, selector) {
  await settled(page);
  return page.evaluate((selector) => {
    const faults = [];
    for (const node of document.querySelectorAll(selector)) {
      if (node.getClientRects().length === 0) continue;
      const box = node.getBoundingClientRect();
      let view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
      for (let up = node.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        const clip = up.getBoundingClientRect();
        view = {
          left: Math.max(view.left, clip.left),
          top: Math.max(view.top, clip.top),
          right: Math.min(view.right, clip.right),
          bottom: Math.min(view.bottom, clip.bottom),
        };
      }
      // A panel that fades out at its fold hides its last 48 px as well as what lies below.
      const panel = node.closest('[data-more-below]');
      if (panel) view.bottom = Math.min(view.bottom, panel.getBoundingClientRect().bottom - 48);
      if (
        box.left < view.left - 0.5 ||
        box.top < view.top - 0.5 ||
        box.right > view.right + 0.5 ||
        box.bottom > view.bottom + 0.5
      )
        faults.push(
          `${node.getAttribute('data-testid') ?? node.className} shows only in part: ${Math.round(box.bottom - view.bottom)} px lie below the fold`,
        );
    }
    return faults;
  }, selector);
}

/**
 * Every text of the page outside the controls that runs under a control:
 * where a label no longer fits beside its buttons, the button drawn over it
 * hides its end. What a box that scrolls or clips hides counts for neither.
 */
export async function checkTextUncovered(page) {
  await settled(page);
  return page.evaluate((selector) => {
    /** What of `rect` shows inside every box around `node` that clips it; null when nothing does. */
    const shownPart = (node, rect) => {
      const part = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
      for (let up = node.parentElement; up; up = up.parentElement) {
        const { overflowX, overflowY } = getComputedStyle(up);
        if (overflowX === 'visible' && overflowY === 'visible') continue;
        const clip = up.getBoundingClientRect();
        part.left = Math.max(part.left, clip.left);
        part.top = Math.max(part.top, clip.top);
        part.right = Math.min(part.right, clip.right);
        part.bottom = Math.min(part.bottom, clip.bottom);
      }
      return part.right - part.left > 1 && part.bottom - part.top > 1 ? part : null;
    };
    const overlap = (a, b) =>
      Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
      Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
    // Behind an open modal dialog nothing is meant to be read.
    const modals = document.querySelectorAll('[aria-modal="true"]');
    const scope = modals[modals.length - 1] ?? document.body;
    const controls = [...scope.querySelectorAll(selector)]
      .filter((control) => getComputedStyle(control).visibility !== 'hidden')
      .map((control) => [
        control,
        control.getClientRects().length ? shownPart(control, control.getBoundingClientRect()) : null,
      ])
      .filter(([, part]) => part !== null);
    const faults = [];
    const texts = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
    for (let text = texts.nextNode(); text; text = texts.nextNode()) {
      const words = text.textContent.trim();
      const holder = text.parentElement;
      if (!words || !holder || holder.closest(selector) || getComputedStyle(holder).visibility === 'hidden') continue;
      const range = document.createRange();
      range.selectNodeContents(text);
      for (const rect of range.getClientRects()) {
        const part = shownPart(text, rect);
        const under = part && controls.find(([control, box]) => !control.contains(holder) && overlap(part, box));
        if (under) {
          const name = (under[0].getAttribute('aria-label') || under[0].textContent || under[0].tagName).trim();
          faults.push(`"${words.slice(0, 24)}" runs under "${name.slice(0, 24)}"`);
          break;
        }
      }
    }
    return faults;
  }, CONTROLS);
}

/** Every visible control whose own text is cut short (an ellipsis, or lines clamped). */
export async function checkLabelsWhole(page) {
  await settled(page);
  return page.evaluate((selector) => {
    const faults = [];
    for (const control of document.querySelectorAll(selector)) {
      if (control.getClientRects().length === 0 || getComputedStyle(control).visibility === 'hidden') continue;
      for (const node of [control, ...control.querySelectorAll('*')]) {
        const style = getComputedStyle(node);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        if (node.scrollWidth > node.clientWidth + 1 || node.scrollHeight > node.clientHeight + 1)
          faults.push(`"${node.textContent.trim().slice(0, 24)}" is cut short to ${Math.round(node.clientWidth)} px`);
      }
    }
    return faults;
  }, 'button, a[href]');
}

/** The map's attribution where it lies over a panel, the dock or a map button, which it would make unreadable. */
export async function checkAttributionClear(page) {
  await settled(page);
  return page.evaluate(() => {
    const attribution = document.querySelector('.map-attribution');
    if (!attribution || attribution.getClientRects().length === 0) return [];
    const a = attribution.getBoundingClientRect();
    return [...document.querySelectorAll('.hud-panel, .dock > *, .map-button, .compact-switch')]
      .filter((node) => node.getClientRects().length > 0)
      .filter((node) => {
        const b = node.getBoundingClientRect();
        return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      })
      .map((node) => `the attribution lies over .${[...node.classList].join('.')}`);
  });
}
