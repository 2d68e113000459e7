// The layout in every state of a ride on touch screens, all at once: a
// tablet upright, which keeps the wide layout with thumb-sized controls, and
// three phones down to the smallest, which show one panel at a time (see
// layout_states.mjs); and every dialog on each.
import { layoutTests } from './layout_states.mjs';
import { PHONE } from './riding.mjs';

layoutTests([
  { name: 'tablet 768×1024', viewport: { width: 768, height: 1024 }, touch: true },
  { name: 'phone', viewport: PHONE, touch: true, compact: true },
  { name: 'phone 360×640', viewport: { width: 360, height: 640 }, touch: true, compact: true },
  { name: 'phone 320×568', viewport: { width: 320, height: 568 }, touch: true, compact: true },
]);
