// A Strava status as the program reports it before anything was configured;
// each test overrides the members its case is about.
import type { StravaStatus } from '../src/api/types';

export const stravaStatus = (extra: Partial<StravaStatus> = {}): StravaStatus => ({
  activitiesCount: 0,
  activitiesSyncedAt: null,
  authorizationResult: null,
  authorizationVersion: 0,
  canReadActivities: false,
  canUpload: false,
  configured: false,
  connected: false,
  managedAvailable: false,
  needsAuthorization: false,
  privateRoutes: false,
  upload: { enabled: false, latest: null, storageError: false, unreadable: null },
  ...extra,
});
