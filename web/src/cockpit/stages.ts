// The stages of a structured workout as the panel shows them: the current one
// with its countdown, the next one, and each stage's target in watts. Pure.
import type { WorkoutBlock, WorkoutEntry, WorkoutSnapshot } from '../api/types';

export interface StageView {
  name: string;
  /** Watts at the stage's start and end, after the bias; null for a free block. */
  startWatts: number | null;
  endWatts: number | null;
  seconds: number;
}

function watts(share: number | null, ftp: number, biasPct: number): number | null {
  if (share === null || !Number.isFinite(share)) return null;
  return Math.round(share * ftp * (biasPct / 100));
}

export function stageView(block: WorkoutBlock, ftp: number, biasPct: number): StageView {
  return {
    name: block.name,
    startWatts: watts(block.start, ftp, biasPct),
    endWatts: watts(block.end, ftp, biasPct),
    seconds: block.seconds,
  };
}

/** Seconds left in the current stage, never below zero. */
export function stageRemaining(snapshot: WorkoutSnapshot): number | null {
  if (snapshot.stageDuration === undefined || snapshot.stageElapsed === undefined) return null;
  if (snapshot.stageDuration <= 0) return null;
  return Math.max(0, snapshot.stageDuration - snapshot.stageElapsed);
}

/** The stage after the current one, when the workout has one. */
export function nextStage(entry: WorkoutEntry | undefined, snapshot: WorkoutSnapshot, ftp: number): StageView | null {
  if (!entry) return null;
  const block = entry.blocks[snapshot.stage + 1];
  return block ? stageView(block, ftp, snapshot.biasPct ?? 100) : null;
}

/** A free ERG workout holds one target the rider moves; it has no stages to step through. */
export const isFreeErg = (entry: WorkoutEntry | undefined) => entry !== undefined && entry.duration === 0;

/** 65 → "1:05", 3725 → "1:02:05". */
export function clock(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds)) return '--:--';
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

/** Case-insensitive match on the workout's name or id. */
export function matchesSearch(entry: WorkoutEntry, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return entry.name.toLowerCase().includes(q) || entry.id.toLowerCase().includes(q);
}

export function stageTargetText(stage: StageView): string {
  if (stage.startWatts === null) return '自由';
  if (stage.endWatts === null || stage.endWatts === stage.startWatts) return `${stage.startWatts} W`;
  return `${stage.startWatts}→${stage.endWatts} W`;
}
