// The application frame: the top bar over a full-screen route map, the live
// cockpit and the route and training panel floating over it, the elevation
// dock and power chart along the bottom, and the dialogs.
import { useEffect, useRef } from 'preact/hooks';
import { workoutOutcome } from '../cockpit/workout_story';
import { ElevationDock } from '../map/ElevationDock';
import { RouteDialog } from '../map/RouteDialog';
import { RouteMap } from '../map/RouteMap';
import { compactPanel, metricsPanelShown, panelOpacity, routePanelShown } from '../state/settings';
import { loadFan } from '../state/fan';
import { isLanBrowser } from '../state/network';
import { type CompactPanel, documentTitle } from '../state/storage';
import {
  activeRoute,
  activeRouteId,
  comebacks,
  deleteLocalRoute,
  importGpxRoute,
  live,
  profile,
  riderDirection,
  riderKm,
  riderPosition,
  routeList,
  selectRoute,
  workout,
  workoutHoldsRoute,
} from '../state/store';
import { online } from '../state/reads';
import { closeDialog, openDialog } from '../state/ui';
import { StravaDialog } from '../strava/StravaDialog';
import { AnalyticsView } from './AnalyticsView';
import { BluetoothDialog } from './BluetoothDialog';
import { Cockpit } from './Cockpit';
import { FanDialog } from './FanDialog';
import { FinishDialog } from './FinishDialog';
import { NetworkDialog } from './NetworkDialog';
import { NoticeBar } from './NoticeBar';
import { PowerChart } from './PowerChart';
import { InterruptedNote, RecordingMenu } from './RecordingMenu';
import { SettingsDialog } from './SettingsDialog';
import { TopBar } from './TopBar';
import { TrainingNotice } from './TrainingNotice';
import { WorkoutPanel } from './WorkoutPanel';
import { Segmented } from './Segmented';

const COMPACT_CHOICES: { value: CompactPanel; label: string }[] = [
  { value: 'metrics', label: '数据' },
  { value: 'route', label: '训练' },
  { value: 'none', label: '地图' },
];

/** Small screens show one panel at a time; this picks which. */
function CompactSwitch() {
  return (
    <Segmented
      options={COMPACT_CHOICES}
      value={compactPanel.value}
      onChange={(panel) => (compactPanel.value = panel)}
      label="小屏幕显示"
      class="segmented compact-switch"
    />
  );
}

export function App() {
  const title = documentTitle(profile.value.title);
  useEffect(() => {
    document.title = title;
  }, [title]);
  useEffect(() => {
    document.documentElement.style.setProperty('--panel-opacity', String(panelOpacity.value / 100));
  }, [panelOpacity.value]);

  // The map keeps its buttons just above the dock, whose height depends on the screen.
  const dock = useRef<HTMLElement>(null);
  useEffect(() => {
    const node = dock.current!;
    const observer = new ResizeObserver(() =>
      node.parentElement!.style.setProperty('--dock-height', `${node.offsetHeight}px`),
    );
    observer.observe(node);
    return () => observer.disconnect();
  }, []);

  // A panel that scrolls is marked while more of it lies below its fold.
  const hud = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const node = hud.current!;
    const mark = () => {
      for (const panel of node.querySelectorAll<HTMLElement>('.hud-panel'))
        panel.toggleAttribute('data-more-below', panel.scrollHeight - panel.scrollTop - panel.clientHeight > 1);
    };
    // Panels come and go, change size with the screen and the panel switch, and grow with what they hold.
    const sizes = new ResizeObserver(mark);
    const changes = new MutationObserver(() => {
      sizes.disconnect();
      for (const panel of node.querySelectorAll('.hud-panel')) sizes.observe(panel);
      mark();
    });
    changes.observe(node, { childList: true, subtree: true, characterData: true });
    node.addEventListener('scroll', mark, { capture: true, passive: true });
    for (const panel of node.querySelectorAll('.hud-panel')) sizes.observe(panel);
    return () => {
      node.removeEventListener('scroll', mark, { capture: true });
      changes.disconnect();
      sizes.disconnect();
    };
  }, []);

  // The fan button needs to know whether a fan is configured; after an outage it is asked again.
  const fanFeature = live.value?.features.fan ?? false;
  const comeback = comebacks.value;
  useEffect(() => {
    if (!fanFeature) return;
    const read = new AbortController();
    void loadFan(read.signal);
    return () => read.abort();
  }, [fanFeature, comeback]);

  // Until the first live state arrives Strava counts as present, so that an
  // authorization's outcome in the address finds its dialog.
  const stravaFeature = live.value?.features.strava ?? true;
  const dialog = openDialog.value;
  // Each of the phone's panels says why a workout ended by itself, the map's as well.
  const outcome = workout.value?.busy ? null : workoutOutcome(workout.value);
  return (
    <div class="app">
      <TopBar />
      <NoticeBar />
      <main class="stage" data-compact={compactPanel.value} data-stale={online.value === false ? '' : undefined}>
        <CompactSwitch />
        {outcome && (
          <p class="workout-outcome map-outcome" role="status" data-testid="map-outcome">
            {outcome}
          </p>
        )}
        <div ref={hud} class="hud">
          {metricsPanelShown.value ? <Cockpit /> : <span />}
          {routePanelShown.value && (
            <aside class="hud-panel hud-route">
              <InterruptedNote />
              <WorkoutPanel />
              <RecordingMenu />
            </aside>
          )}
        </div>
        <footer ref={dock} class="dock">
          <PowerChart />
          <ElevationDock route={activeRoute.value} riderKm={riderKm.value} />
        </footer>
        {/* Last in the page's order, under the panels: Tab reaches the figures and the training
            controls before the map's own buttons. */}
        <RouteMap
          route={activeRoute.value}
          position={riderPosition.value}
          riderKm={riderKm.value}
          direction={riderDirection.value}
        />
      </main>
      <TrainingNotice />
      <FinishDialog />
      {dialog === 'route' && (
        <RouteDialog
          routes={routeList.value}
          activeRouteId={activeRouteId.value}
          routeLocked={workoutHoldsRoute.value}
          strava={stravaFeature}
          onSelect={selectRoute}
          onImport={importGpxRoute}
          onDelete={deleteLocalRoute}
          onClose={closeDialog}
        />
      )}
      {dialog === 'strava' && stravaFeature && <StravaDialog />}
      {dialog === 'bluetooth' && <BluetoothDialog />}
      {dialog === 'settings' && <SettingsDialog />}
      {dialog === 'fan' && <FanDialog />}
      {dialog === 'analytics' && <AnalyticsView />}
      {dialog === 'network' && !isLanBrowser() && <NetworkDialog />}
    </div>
  );
}
