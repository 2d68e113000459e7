// The settings form's profile values: text fields to the body of the profile
// save, and the keys the server did not take over. Pure.
import type { Profile } from '../api/types';

export type ProfileForm = Record<keyof Omit<Profile, 'slopeDifficultyPct' | 'autoDetectTraining'>, string> & {
  autoDetectTraining: boolean;
};

export const NUMBER_FIELDS = ['ftp', 'weight', 'maxHr', 'restHr', 'wheelCircumferenceMm'] as const;
export const TEXT_FIELDS = ['title', 'heartName', 'powerName'] as const;

export function formFromProfile(profile: Profile): ProfileForm {
  return {
    ftp: String(profile.ftp),
    weight: String(profile.weight),
    maxHr: String(profile.maxHr),
    restHr: String(profile.restHr),
    wheelCircumferenceMm: String(profile.wheelCircumferenceMm),
    title: profile.title,
    heartName: profile.heartName,
    powerName: profile.powerName,
    autoDetectTraining: profile.autoDetectTraining,
  };
}

/** The body of the save: numbers where the text is one, the text otherwise (the server then keeps the old value). */
export function profileBody(form: ProfileForm): Omit<Profile, 'slopeDifficultyPct'> {
  const body: Record<string, unknown> = { autoDetectTraining: form.autoDetectTraining };
  for (const key of NUMBER_FIELDS) {
    const text = form[key].trim();
    const value = Number(text);
    body[key] = text !== '' && Number.isFinite(value) ? value : text;
  }
  for (const key of TEXT_FIELDS) body[key] = form[key];
  return body as Omit<Profile, 'slopeDifficultyPct'>;
}

/** Number fields whose value the server did not store (out of range or not a number). */
export function refusedFields(
  sent: Omit<Profile, 'slopeDifficultyPct'>,
  stored: Profile,
): (typeof NUMBER_FIELDS)[number][] {
  return NUMBER_FIELDS.filter((key) => {
    const value = sent[key];
    if (typeof value !== 'number') return true;
    // The server rounds (weight to 0.1, the rest to whole numbers); a kept value lands within half a step.
    const step = key === 'weight' ? 0.1 : 1;
    return Math.abs(stored[key] - value) > step / 2 + 1e-9;
  });
}
