// The ride review left open while the ride in progress goes on elsewhere: a
// ride saved on another screen joins its list and the ride shown stays; and
// while the program is away (killed mid-ride) the review says 离线, never
// that the ride failed to load, then follows the ride the program kept.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DESKTOP, freshSession, liveState, startRig, startWorkout, stopRig } from './riding.mjs';
import { isFailedPoll, openInterface, postJson, rideCsv, screenshotPath, waitFor } from './support.mjs';

const STORED = 'session-2026-12-01_07-00-00.csv';

let rig;

before(async () => {
  rig = await startRig((dataDir) => {
    const start = new Date(2026, 11, 1, 7, 0, 0).getTime();
    const rows = Array.from({ length: 120 }, (_, i) => ({
      timestamp_ms: start + i * 1000,
      elapsed_s: i,
      power_w: 180,
    }));
    writeFileSync(join(dataDir, STORED), rideCsv(rows));
  });
});

after(() => stopRig(rig));

/** Every failure the review shows (its own lines and the page's alerts), and each 离线 it says, even for a moment. */
function keepReviewWords(_context, page) {
  return page.addInitScript(() => {
    const seen = { failures: [], offline: 0 };
    window.reviewWords = seen;
    const note = () => {
      for (const node of document.querySelectorAll('.review .form-error, [role="alert"]')) {
        const text = node.textContent.trim();
        if (text && !seen.failures.includes(text)) seen.failures.push(text);
      }
      if (document.querySelector('[data-testid="review-offline"]')) seen.offline += 1;
    };
    new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

const reviewWords = (page) => page.evaluate(() => window.reviewWords);

async function openReview() {
  const opened = await openInterface(rig.browser, rig.server.origin, { viewport: DESKTOP, prepare: keepReviewWords });
  await opened.page.getByRole('button', { name: '骑行分析' }).click();
  const review = opened.page.getByRole('dialog', { name: '骑行分析' });
  return { ...opened, review, chosen: review.locator('.ride-choice[aria-pressed="true"]') };
}

test('a ride saved on another screen joins the open review’s list, and the ride shown stays', async () => {
  const origin = rig.server.origin;
  await freshSession(origin);
  await startWorkout(origin);
  await waitFor(async () => (await liveState(origin)).recording.hasData, { what: 'the ride in progress recorded' });
  const { page, context, problems, review, chosen } = await openReview();
  await review.getByRole('button', { name: /进行中的骑行/ }).waitFor();
  await review.locator(`.ride-choice[title="${STORED}"]`).click();
  await waitFor(async () => (await chosen.getAttribute('title')) === STORED, { what: 'the stored ride shown' });

  // Another screen ends the ride and saves it.
  const { sessionId, csvFile } = (await liveState(origin)).recording;
  assert.equal((await postJson(origin, '/api/workout/command', { action: 'stop' })).status, 200);
  assert.equal((await postJson(origin, '/api/recording/finish', { sessionId, choice: 'local' })).status, 200);

  await review.locator(`.ride-choice[title="${csvFile}"]`).waitFor();
  await review.getByRole('button', { name: /进行中的骑行/ }).waitFor({ state: 'detached' });
  assert.equal(await chosen.getAttribute('title'), STORED);
  await page.screenshot({ path: screenshotPath('review-follow-saved-elsewhere') });
  assert.deepEqual((await reviewWords(page)).failures, []);
  assert.deepEqual(
    problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await context.close();
});

test('while the program is away the review says 离线, not that the ride failed to load, and then follows the ride', async () => {
  const origin = rig.server.origin;
  await freshSession(origin);
  await startWorkout(origin);
  await waitFor(async () => (await liveState(origin)).recording.activeSeconds >= 3, { what: 'recorded seconds' });
  const { page, context, problems, review, chosen } = await openReview();
  const live = review.getByRole('button', { name: /进行中的骑行/ });
  await waitFor(async () => (await live.getAttribute('aria-pressed')) === 'true', { what: 'the live ride shown' });
  await review.getByTestId('fig-durationS').waitFor();
  const { csvFile } = (await liveState(origin)).recording;

  // Killed while the review fetches the ride again: the fetch fails first, while the page still sees the program.
  const cut = new Promise((done) => {
    void page.route(
      '**/api/recordings/data?file=live',
      async (route) => {
        await route.abort('connectionreset');
        done();
      },
      { times: 1 },
    );
  });
  await cut;
  const child = rig.server.process;
  const gone = new Promise((done) => child.once('exit', done));
  child.kill('SIGKILL');
  await gone;
  await page.locator('.link-state.is-offline').waitFor();
  await page.screenshot({ path: screenshotPath('review-follow-offline') });
  await rig.server.start();

  await waitFor(async () => (await chosen.getAttribute('title')) === csvFile, { what: 'the killed ride chosen' });
  await review.getByTestId('review-offline').waitFor({ state: 'detached' });
  const words = await reviewWords(page);
  assert.deepEqual(words.failures, []);
  assert.ok(words.offline > 0);
  assert.deepEqual(
    problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await context.close();
});
