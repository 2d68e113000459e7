/*
 * Checks how a request path becomes the label used for it, and which pairs of method and label
 * count as quiet. route_label gives a known path back unchanged, folds other paths under
 * /api/routes/ into one label, and sorts the rest into unknown API routes and static.
 * is_quiet_route takes that label, not the raw path, which is why static and /api/routes/{id} are
 * handed to it directly. The two steps are tested apart, on fixed tables.
 */
#include "app/app/server/request_log.hpp"

#include <gtest/gtest.h>

namespace torvi::http {
namespace {

TEST(RouteLabel, KnownPathsKindsAndQuietRoutes) {
  struct Case {
    const char* path;
    const char* label;
  };
  // Words such as delete and import-gpx after /api/routes/ are labelled as ids, just like
  // jietaisi, because they are not known paths. /api has no slash after it and so falls to static,
  // not to the unknown API routes.
  const Case cases[] = {
      {"/", "/"},
      {"/api/sensors", "/api/sensors"},
      {"/api/routes/jietaisi", "/api/routes/{id}"},
      {"/api/routes/delete", "/api/routes/{id}"},
      {"/api/routes/import-gpx", "/api/routes/{id}"},
      {"/api/recordings/fit", "unknown API route"},
      {"/api", "static"},
      {"/assets/index.js", "static"},
      {"/api/strava/routes/import", "/api/strava/routes/import"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(route_label(c.path), c.label);
  }
  // The method counts as well as the label: /api/sensors is quiet as a GET but not as a POST,
  // while /api/replay/ingest is quiet as a POST.
  EXPECT_TRUE(is_quiet_route("GET", "/api/sensors"));
  EXPECT_FALSE(is_quiet_route("POST", "/api/sensors"));
  EXPECT_TRUE(is_quiet_route("POST", "/api/replay/ingest"));
  EXPECT_TRUE(is_quiet_route("GET", "static"));
  EXPECT_FALSE(is_quiet_route("GET", "/"));
}

TEST(RouteLabel, EveryKnownPathIsItsOwnLabel) {
  for (const char* path : {"/",
                           "/pair",
                           "/api/fan",
                           "/api/pair",
                           "/api/stop",
                           "/api/routes",
                           "/api/network",
                           "/api/profile",
                           "/api/sensors",
                           "/api/workout",
                           "/api/ble/scan",
                           "/api/workouts",
                           "/api/recordings",
                           "/api/ble/connect",
                           "/api/route/reset",
                           "/strava/callback",
                           "/api/routes/select",
                           "/api/recording/end",
                           "/api/recording/new",
                           "/api/replay/ingest",
                           "/api/strava/status",
                           "/api/strava/avatar",
                           "/api/strava/routes",
                           "/api/ble/disconnect",
                           "/api/profile/detect",
                           "/api/recordings/gpx",
                           "/api/workout/command",
                           "/api/workouts/select",
                           "/api/recording/start",
                           "/api/recordings/data",
                           "/api/update/download",
                           "/api/recording/finish",
                           "/api/strava/configure",
                           "/api/strava/authorize",
                           "/api/analytics/summary",
                           "/api/strava/disconnect",
                           "/api/strava/activities",
                           "/api/recordings/download",
                           "/api/strava/routes/import"}) {
    // /api/routes/select is in this list, so the exact match has to win over the {id} label.
    EXPECT_EQ(route_label(path), path);
  }
  // A known path must match in full: one extra letter in /api/recordingsX, or the ending of
  // /pair.js, makes it another path.
  EXPECT_EQ(route_label("/api/ble/pair"), "unknown API route");
  EXPECT_EQ(route_label("/api/strava/other"), "unknown API route");
  EXPECT_EQ(route_label("/api/recordingsX"), "unknown API route");
  EXPECT_EQ(route_label("/pair.js"), "static");
  for (const char* quiet : {"/api/workout", "/api/network", "/api/fan", "/api/strava/status"}) {
    EXPECT_TRUE(is_quiet_route("GET", quiet)) << quiet;
    EXPECT_FALSE(is_quiet_route("POST", quiet)) << quiet;
  }
  for (const char* loud : {"/api/routes", "/api/profile", "/api/routes/{id}", "unknown API route"}) {
    EXPECT_FALSE(is_quiet_route("GET", loud)) << loud;
  }
}

}  // namespace
}  // namespace torvi::http
