/*
 * Checks how request paths are reduced to labels and which pairs of method and label are quiet.
 */
#include "app/app/http/request_log.hpp"

#include <gtest/gtest.h>

namespace torvi::http {
namespace {

TEST(RouteLabel, KnownPathsKindsAndQuietRoutes) {
  struct Case {
    const char* path;
    const char* label;
  };
  // Whatever single segment follows /api/routes/ becomes {id}, even "delete"; "/api" without a
  // further segment falls under static.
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
  EXPECT_TRUE(is_quiet_route("GET", "/api/sensors"));
  EXPECT_FALSE(is_quiet_route("POST", "/api/sensors"));
  EXPECT_TRUE(is_quiet_route("POST", "/api/replay/ingest"));
  // The second argument is a label, not a path: "static" is what route_label gives for
  // /assets/index.js.
  EXPECT_TRUE(is_quiet_route("GET", "static"));
  EXPECT_FALSE(is_quiet_route("GET", "/"));
}

}  // namespace
}  // namespace torvi::http
