// The unit tests cover the pure modules only: plain Node, no DOM. They wait for
// nothing, so a per-test time limit could only trip on a slow or busy machine:
// it is off, and ctest's limit on the whole run catches a test that never ends.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
    testTimeout: 0,
    hookTimeout: 0,
  },
});
