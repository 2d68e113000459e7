import { describe, expect, it } from 'vitest';
import { INITIAL_MAP_VIEW, nextMapView, rotated, type MapView, type MapViewAction } from '../src/map/map_view';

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
