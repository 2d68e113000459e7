// The layout in every state of a ride on the screens with a mouse, all at
// once: a desktop, a laptop of 1366×768 and a small laptop of 1024×768 (see
// layout_states.mjs).
import { layoutTests } from './layout_states.mjs';
import { DESKTOP } from './riding.mjs';

layoutTests([
  { name: 'desktop', viewport: DESKTOP },
  { name: '1366×768', viewport: { width: 1366, height: 768 } },
  { name: '1024×768', viewport: { width: 1024, height: 768 } },
]);
