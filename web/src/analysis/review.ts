// The state of the ride review: the recordings on offer, the ride chosen and
// its rows document. A ride's rows are read until they come; a newer choice
// cancels the read of an older one; the ride in progress is fetched again
// every 3 s while the review shows it, and once it is in progress no more
// (saved, discarded, or left behind by a restart) the review follows it.
// Whatever ride shows, the list follows what is saved.
import { computed, signal } from '@preact/signals';
import { api } from '../api/client';
import type { RecordingEntry, RideRowsDocument } from '../api/types';
import { live, recording } from '../state/store';
import { readRetried } from '../state/reads';
import { endedLiveRide, LIVE, sameRide } from './review-data';
import type { PowerProfile } from './ride-analysis';
import { RowsDocumentReader } from './rows-reader';

export const LIVE_REFRESH_MS = 3000;

/** Every file of the recordings list (the raw logs too: they decide the JSONL link); null until loaded. */
export const recordingFiles = signal<RecordingEntry[] | null>(null);
export const listError = signal<string | null>(null);
/** "live" or a session's CSV name; null before the first choice. */
export const chosenRide = signal<string | null>(null);
/** The chosen ride's rows; null while the first answer for it is awaited. */
export const rideDocument = signal<RideRowsDocument | null>(null);
export const rideError = signal<string | null>(null);

/**
 * Whether the ride in progress is offered: the recorder holds rows not yet
 * saved. A signal of its own, so that the review is not drawn again at every
 * poll of the live state.
 */
export const liveOffered = computed(() => {
  const status = recording.value;
  return !!status && status.hasData && status.state !== 'finished';
});

/** The CSV name of the ride in progress while it is offered. */
export const liveRideFile = computed(() => (liveOffered.value ? (recording.value?.csvFile ?? null) : null));

/** What became of the ride in progress the review showed, when it is no saved ride to show; told until a ride is chosen. */
export const liveRideTold = signal<string | null>(null);

/** The CSV name of the ride in progress the review shows ("live" chosen), or null. */
let shownLiveFile: string | null = null;

/**
 * CP and W′ of the analytics summary's power model, once the fitness trends
 * have loaded it; until then the review derives them from the FTP.
 */
export const summaryPowerModel = signal<PowerProfile | null>(null);

let inFlight: AbortController | null = null;
/** Keeps the last document's bytes, so that a refresh parses only what the ride added. */
const rowsReader = new RowsDocumentReader();
const readRows = (bytes: ArrayBuffer) => rowsReader.read(bytes);

let listRead = new AbortController();
/** The ride in progress when the list was read: once it is another or none, a ride may have been saved. */
let listedLiveFile: string | null = null;

/**
 * Reads the recordings list until it answers; its failure shows in the list
 * meanwhile, unless the list shows already.
 */
export async function loadRecordings(): Promise<void> {
  listRead.abort();
  const read = (listRead = new AbortController());
  listedLiveFile = liveRideFile.value;
  const list = await readRetried(() => api.recordings(), {
    signal: read.signal,
    tell: (message) => (listError.value = message),
    untell: () => (listError.value = null),
    onScreen: () => recordingFiles.value !== null,
  });
  if (list !== null) recordingFiles.value = list.files;
}

async function fetchRide(file: string): Promise<void> {
  inFlight?.abort();
  const request = new AbortController();
  inFlight = request;
  const rows = await readRetried((failures) => api.recordingData(file, readRows, request.signal, failures), {
    signal: request.signal,
    // A refresh of the ride in progress that fails leaves it as last read: no load failure.
    onScreen: () => rideDocument.value !== null,
    tell: (message) => (rideError.value = message),
    untell: () => {
      if (inFlight === request) rideError.value = null;
    },
  });
  if (rows === null) return; // superseded, or the review closed
  inFlight = null;
  // The ride in progress is another one now (a restart): the one shown is followed instead.
  if (file === LIVE && shownLiveFile !== null && rows.file !== shownLiveFile) return;
  // A ride in progress that has not moved (paused, or awaiting its save) is not analysed again.
  if (!sameRide(rideDocument.value, rows)) rideDocument.value = rows;
}

export function chooseRide(file: string): void {
  if (file === chosenRide.value) return;
  chosenRide.value = file;
  shownLiveFile = file === LIVE ? liveRideFile.value : null;
  rideDocument.value = null;
  rideError.value = null;
  liveRideTold.value = null;
  void fetchRide(file);
}

/**
 * Once the ride in progress the review shows is in progress no more, the
 * review moves to its saved recording (the list read again until it answers)
 * or says what became of it. While another ride shows, the list alone is
 * read again once the ride in progress changes, so that a ride saved on
 * another screen joins it.
 */
export async function followLiveRide(): Promise<void> {
  const file = shownLiveFile;
  if (chosenRide.value !== LIVE || file === null || liveRideFile.value === file) {
    if (liveRideFile.value !== listedLiveFile) await loadRecordings();
    return;
  }
  inFlight?.abort();
  inFlight = null;
  await loadRecordings();
  // The rider chose another ride meanwhile, or the review closed.
  if (chosenRide.value !== LIVE || shownLiveFile !== file || recordingFiles.value === null) return;
  const ended = endedLiveRide(file, recordingFiles.value, live.value?.interruptedRides ?? []);
  if ('ride' in ended) {
    chooseRide(ended.ride);
    return;
  }
  // No ride is chosen while the review says so; the rider picks the next.
  chosenRide.value = null;
  shownLiveFile = null;
  rideDocument.value = null;
  rideError.value = null;
  liveRideTold.value = ended.told;
}

/**
 * Fetches the ride in progress again every 3 s until the returned function is
 * called. A tick finds the previous answer still coming, or the page hidden,
 * and skips.
 */
export function refreshLiveRide(): () => void {
  const timer = setInterval(() => {
    if (chosenRide.value !== LIVE || shownLiveFile === null || inFlight !== null || document.hidden) return;
    void fetchRide(LIVE);
  }, LIVE_REFRESH_MS);
  return () => clearInterval(timer);
}

/** The view closed: forget the ride and cancel what is still coming. */
export function leaveReview(): void {
  listRead.abort();
  inFlight?.abort();
  inFlight = null;
  rowsReader.forget();
  // Opened again, the review chooses from the list as it is then: a ride saved meanwhile heads it.
  recordingFiles.value = null;
  chosenRide.value = null;
  shownLiveFile = null;
  rideDocument.value = null;
  rideError.value = null;
  liveRideTold.value = null;
}
