#include "app/app/handlers/dispatcher.hpp"

#include <gtest/gtest.h>

namespace torvi::handlers {
namespace {

TEST(QueryValues, FlagsAndIntegers) {
  for (const char* yes : {"1", "true", "TRUE", "True"}) EXPECT_TRUE(query_flag(yes)) << yes;
  for (const char* no : {"", "yes", "on", "0"}) EXPECT_FALSE(query_flag(no)) << no;
  EXPECT_FALSE(query_flag(std::nullopt));

  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"-5", -5},
      {"+7", 7},
      {"90", 90},
      {" 7", std::nullopt},
      {"7d", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"+-1", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(query_i64(c.text), c.value);
  }
}

TEST(RoutePaths, Ids) {
  EXPECT_EQ(route_id_from_path("/api/routes/jietaisi"), "jietaisi");
  EXPECT_EQ(route_id_from_path("/api/routes/"), "");
  EXPECT_EQ(route_id_from_path("/api/routes//api/routes/x"), "x");
  EXPECT_EQ(route_id_from_path("/api/routes/api/routes/x"), "api/routes/x");
}

TEST(Unrouted, GetServesFilesOtherMethodsGet405) {
  EXPECT_EQ(unrouted_reply("POST", "/api/recording/pause").status, 405);
  EXPECT_EQ(unrouted_reply("PUT", "/api/sensors").status, 405);
  EXPECT_EQ(unrouted_reply("HEAD", "/").status, 405);
  const auto missing = unrouted_reply("GET", "/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.view().empty());
  EXPECT_TRUE(missing.headers.empty());
  EXPECT_EQ(unrouted_reply("GET", "/index.html").status, 200);
}

// Which row takes a request, by the handler or command it names.
TEST(RouteTable, RowsAreTriedInOrder) {
  const auto row = [](std::string_view method, std::string_view path, bool bridge) {
    const ApiRoute* route = find_route(Stage::dispatcher, method, path, bridge);
    return route == nullptr ? std::string("none") : std::string(route->path);
  };
  // The device API's rows need the bridge; its prefix row takes every method.
  EXPECT_EQ(row("POST", "/api/ble/scan", true), "/api/ble/scan");
  EXPECT_EQ(row("GET", "/api/ble/scan", true), "/api/ble/");
  EXPECT_EQ(row("POST", "/api/ble/scan", false), "none");
  // Strava: exact rows first, then the prefix for any other path below it.
  EXPECT_EQ(row("DELETE", "/api/strava/status", false), "/api/strava/status");
  EXPECT_EQ(row("GET", "/api/strava/", false), "/api/strava/");
  // The workout command: the control route with the bridge, the 501 without.
  const ApiRoute* with_bridge = find_route(Stage::dispatcher, "POST", "/api/workout/command", true);
  const ApiRoute* without = find_route(Stage::dispatcher, "POST", "/api/workout/command", false);
  ASSERT_TRUE(with_bridge && without);
  EXPECT_NE(with_bridge->handler, nullptr);
  EXPECT_EQ(without->command, &no_native_control_command);
  // Recordings: exact views, then the prefix; route details by prefix.
  EXPECT_EQ(row("GET", "/api/recordings/fit", false), "/api/recordings/fit");
  EXPECT_EQ(row("GET", "/api/recordingsX", false), "/api/recordings");
  EXPECT_EQ(row("GET", "/api/routes/jietaisi", false), "/api/routes/");
  EXPECT_EQ(row("GET", "/api/routes/import-gpx", false), "/api/routes/");
  // Paths only named for the log, and the guard's own route, are not the dispatcher's.
  EXPECT_EQ(row("GET", "/pair", false), "none");
  EXPECT_EQ(row("GET", "/api/network", false), "none");
  EXPECT_NE(find_route(Stage::guard, "GET", "/api/network", false), nullptr);
  // Only the wrapped session commands run under the control lock.
  std::vector<std::string> locked;
  for (const ApiRoute& route : route_table()) {
    if (route.control_lock) locked.emplace_back(route.path);
  }
  EXPECT_EQ(locked, (std::vector<std::string>{"/api/route/reset", "/api/recording/end", "/api/recording/new",
                                              "/api/routes/select", "/api/recording/start"}));
}

}  // namespace
}  // namespace torvi::handlers
