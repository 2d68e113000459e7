// The data flows against the fake Strava: activity syncs and their reuse,
// the paged route list, and route import with its reuse of the stored copy.
#include "app/strava/strava_sync.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/support/files.hpp"
#include "app/support/time_text.hpp"
#include "tests/support/fake_strava.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::strava {
namespace {

using nlohmann::json;

// Each test gets a fresh service over an empty temp directory and the fake transport. The tests
// fill in the connection by hand instead of going through an authorization, then drive coroutines
// to their end with run().
class StravaSyncTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test dereferences a service that failed to
  // load.
  void SetUp() override {
    ASSERT_EQ(fake.error(), "");
    auto loaded = load_strava_service(
        {.data_dir = dir.path(), .hosts = {"www.strava.com", "dgalywyr863hv.cloudfront.net"}},
        fake.transport(), {io.get_executor(), pool.get_executor()});
    ASSERT_TRUE(loaded);
    service = *loaded;
    // expires_at is in seconds, hence the division by 1000. An hour ahead leaves the token valid
    // for the whole test, so no refresh request disturbs the request counts.
    service->state.connection = {.client_id = "1",
                                 .client_secret = "secretsecretsecret",
                                 .athlete_id = "42",
                                 .access_token = "a",
                                 .refresh_token = "r",
                                 .scopes = {"read", "read_all", "activity:read_all"},
                                 .expires_at = now_unix_ms() / 1000 + 3600};
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The future carries the coroutine's result, or its exception, out of the event loop; get()
    // rethrows the latter. After run() has returned, the context counts as stopped, and without
    // restart() a second call in the same test would return at once with its future never ready.
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return result.get();
  }
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r["path"] == path;
    return n;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the service before the two
  // contexts whose executors it was given.
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  FakeStrava fake;
  TempDir dir;
  std::shared_ptr<StravaService> service;
};

json activity(int id, const char* sport, int moving_s) {
  return {{"id", id},
          {"name", "ride"},
          {"sport_type", sport},
          {"start_date", "2026-12-01T06:30:00Z"},
          {"moving_time", moving_s},
          {"distance", 12345.0}};
}

TEST_F(StravaSyncTest, activities_keep_rides_and_are_reused_for_fifteen_minutes) {
  // The three activities differ only in id, sport and moving time, so a count of 1 means that two
  // were dropped on those grounds.
  fake.script(
      {{"path", "/api/v3/athlete/activities"},
       {"json", {activity(1, "Run", 3600), activity(2, "VirtualRide", 3600), activity(3, "Ride", 29)}}});
  const auto first = run(request_strava_activities(*service, false));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["cached"], false);
  EXPECT_EQ((*first)["count"], 1);
  ASSERT_TRUE(service->state.activity_cache);
  // 12345 m is 12.345 km, kept to two decimals as 12.35.
  EXPECT_EQ(service->state.activity_cache->activities.at(0).distance_km, 12.35);
  // Only the end of the query is compared, so the test does not pin whatever precedes the paging
  // parameters.
  const auto query = fake.requests().at(0)["query"].get<std::string>();
  EXPECT_TRUE(query.ends_with("&per_page=100&page=1")) << query;

  const auto again = run(request_strava_activities(*service, false));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["cached"], true);
  // An equal syncedAt shows that reuse keeps the time of the real sync and does not renew the
  // fifteen minutes.
  EXPECT_EQ((*again)["syncedAt"], (*first)["syncedAt"]);
  EXPECT_EQ(fake.requests().size(), 1u);
}

// Ids run on from first_id, so route_page(201, 199) holds 201 to 399 and shares none with
// route_page(1, 200).
json route_page(int first_id, int count) {
  json page = json::array();
  for (int k = 0; k < count; ++k) page.push_back({{"id", first_id + k}, {"type", 1}, {"name", "r"}});
  return page;
}

TEST_F(StravaSyncTest, route_list_pages_until_a_short_or_repeated_page) {
  const std::string pages = "/api/v3/athletes/42/routes";
  // The first page is full at 200 routes, so a second is asked for. That one has 199, which marks
  // it as the last: 200 + 199 = 399 routes from two requests.
  fake.script(json::array(
      {{{"path", pages}, {"json", route_page(1, 200)}}, {{"path", pages}, {"json", route_page(201, 199)}}}));
  const auto listed = run(serve_strava_route_catalog(*service, false));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)["routes"].size(), 399u);
  EXPECT_EQ(requests_to(pages), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "strava-route-catalog.json"));

  EXPECT_TRUE(run(serve_strava_route_catalog(*service, false)));  // from the catalog
  EXPECT_EQ(requests_to(pages), 2u);

  // The reset also clears the recorded requests, so the count below starts from zero again.
  fake.reset();
  fake.script(json::array(
      {{{"path", pages}, {"json", route_page(1, 200)}}, {{"path", pages}, {"json", route_page(1, 200)}}}));
  // Passing true asks Strava again although the catalog is stored. Both pages are full, so only
  // the repeated ids can end the paging, and they must not be listed twice: 200 routes, not 400.
  const auto repeated = run(serve_strava_route_catalog(*service, true));
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated)["routes"].size(), 200u);
  EXPECT_EQ(requests_to(pages), 2u);
}

TEST_F(StravaSyncTest, route_import_builds_from_streams_and_reuses_the_copy_the_catalog_confirms) {
  const json summary = {{"id", 12345}, {"type", 1}, {"name", "Loop"}, {"updated_at", "2026-11-01T00:00:00Z"}};
  fake.script(
      json::array({{{"path", "/api/v3/routes/12345"}, {"json", summary}},
                   {{"path", "/api/v3/routes/12345/streams"},
                    {"json", json::array({{{"type", "distance"}, {"data", {0, 5, 5, 12}}},
                                          {{"type", "latlng"}, {"data", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}}},
                                          {{"type", "altitude"}, {"data", {100, 105, 103, 110}}}})}}}));
  const auto route = run(fetch_strava_route(*service, json("12345")));
  ASSERT_TRUE(route) << route.error().message;
  EXPECT_EQ(route->id, "strava-12345");
  // Adding up every rise would give 5 + 7 = 12. The two middle points share distance 5, and with
  // only one of them kept the climb is 10 either way: 5 + 5 or 3 + 7.
  EXPECT_EQ(route->climb_m, 10);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "strava-routes" / "strava-12345.json"));

  // The catalog lists the route with the same update time: no Strava call.
  fake.reset();
  fake.script({{"path", "/api/v3/athletes/42/routes"}, {"json", json::array({summary})}});
  ASSERT_TRUE(run(serve_strava_route_catalog(*service, false)));
  // Forgets the catalog request, so that the empty request list below speaks for the import alone.
  fake.reset();
  // The id arrives as a JSON number this time and as a string above; both name the same stored
  // route.
  const auto again = run(fetch_strava_route(*service, json(12345)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "Loop");
  EXPECT_TRUE(fake.requests().empty());

  // Zero and fractions are not route ids, whether given as string or number, and are refused with
  // 400.
  EXPECT_EQ(run(fetch_strava_route(*service, json("0"))).error().status, 400);
  EXPECT_EQ(run(fetch_strava_route(*service, json(12.5))).error().status, 400);
}

}  // namespace
}  // namespace torvi::strava
