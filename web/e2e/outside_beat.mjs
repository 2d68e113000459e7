// A beat outside the program and the test process, which the browser tests
// start beside a scenario: a process that does nothing but wake every 250 ms
// is late only when the machine held it back. It prints each span in which
// it did not run as "from to" (wall-clock ms) and ends with its parent's
// pipe.
import { LATE_MS } from './stall_rule.mjs';

const BEAT_MS = 250;
let lastBeat = Date.now();
setInterval(() => {
  const now = Date.now();
  if (now - lastBeat - BEAT_MS >= LATE_MS) process.stdout.write(`${lastBeat + BEAT_MS} ${now}\n`);
  lastBeat = now;
}, BEAT_MS);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
