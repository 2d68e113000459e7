import { describe, expect, it } from 'vitest';
import {
  INITIAL_MAP_VIEW,
  nextMapView,
  rotated,
  wholeRouteInsets,
  type Box,
  type MapView,
  type MapViewAction,
} from '../src/map/map_view';

const following: MapView = { follow: true, northUp: true };
const headingUp: MapView = { follow: true, northUp: false };
const free: MapView = { follow: false, northUp: true };

describe('nextMapView', () => {
  it.each<[string, MapView, MapViewAction, MapView]>([
    ['follow from a free view', free, { kind: 'follow' }, following],
    ['follow keeps heading up', headingUp, { kind: 'follow' }, headingUp],
    ['whole route stops following and turns north up', headingUp, { kind: 'whole-route' }, free],
    ['heading up brings following back', free, { kind: 'toggle-north-up' }, headingUp],
    ['north up again keeps following', headingUp, { kind: 'toggle-north-up' }, following],
    ['a hand move stops following', headingUp, { kind: 'user-moved' }, free],
    ['a hand move on a free view changes nothing', free, { kind: 'user-moved' }, free],
  ])('%s', (_name, view, action, expected) => {
    expect(nextMapView(view, action)).toEqual(expected);
  });

  it('starts following north up and turns only while following heading up', () => {
    expect(INITIAL_MAP_VIEW).toEqual(following);
    expect([following, headingUp, free].map(rotated)).toEqual([false, true, false]);
  });
});

describe('wholeRouteInsets', () => {
  /** The rectangle the route may fill, in page pixels. */
  const freeBox = (map: Box, panels: Box[], aspect: number) => {
    const insets = wholeRouteInsets(map, panels, aspect);
    return {
      left: map.left + insets.left,
      top: map.top + insets.top,
      right: map.right - insets.right,
      bottom: map.bottom - insets.bottom,
    };
  };
  const desktop = { left: 0, top: 56, right: 1440, bottom: 900 };
  const desktopPanels = [
    { left: 12, top: 68, right: 352, bottom: 560 }, // live figures
    { left: 1048, top: 68, right: 1428, bottom: 590 }, // training panel
    { left: 12, top: 700, right: 714, bottom: 888 }, // power chart
    { left: 726, top: 700, right: 1428, bottom: 888 }, // elevation dock
    { left: 560, top: 640, right: 880, bottom: 690 }, // map buttons
  ];
  const phone = { left: 0, top: 56, right: 390, bottom: 844 };
  const phoneSwitch = { left: 8, top: 64, right: 382, bottom: 108 };
  const phoneButtons = { left: 40, top: 644, right: 350, bottom: 688 };
  const phoneDock = { left: 8, top: 696, right: 382, bottom: 836 };

  it.each<[string, Box, Box[], number, Box]>([
    [
      'a desktop: between the side panels, above the map buttons',
      desktop,
      desktopPanels,
      2,
      { left: 368, top: 72, right: 1032, bottom: 624 },
    ],
    [
      'a phone showing the map: between the panel switch and the map buttons',
      phone,
      [phoneSwitch, phoneButtons, phoneDock],
      1,
      { left: 16, top: 124, right: 374, bottom: 628 },
    ],
    [
      'a phone whose panel leaves no usable part: the whole map',
      phone,
      [phoneSwitch, { left: 8, top: 116, right: 382, bottom: 630 }, phoneButtons, phoneDock],
      1,
      { left: 16, top: 72, right: 374, bottom: 828 },
    ],
    [
      'panels outside the map or without size count for nothing',
      desktop,
      [
        { left: 0, top: 0, right: 1440, bottom: 56 },
        { left: 500, top: 300, right: 500, bottom: 600 },
      ],
      1,
      { left: 16, top: 72, right: 1424, bottom: 884 },
    ],
  ])('%s', (_name, map, panels, aspect, expected) => {
    expect(freeBox(map, panels, aspect)).toEqual(expected);
  });

  it('picks the free part that shows a route of its shape largest', () => {
    const map = { left: 0, top: 0, right: 1000, bottom: 800 };
    const topRight = { left: 500, top: 0, right: 1000, bottom: 300 };
    // A wide route fills the band below the panel; a tall one the column beside it.
    expect(freeBox(map, [topRight], 3)).toEqual({ left: 16, top: 316, right: 984, bottom: 784 });
    expect(freeBox(map, [topRight], 0.5)).toEqual({ left: 16, top: 16, right: 484, bottom: 784 });
    // A route along a meridian (no width) still counts as a tall one.
    expect(freeBox(map, [topRight], 0)).toEqual({ left: 16, top: 16, right: 484, bottom: 784 });
  });
});
