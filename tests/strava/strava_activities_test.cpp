// Strava's activity list reduced to ride summaries, the cache's reuse rules
// and what the analytics receive.
#include "app/strava/strava_activities.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "app/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::strava {
namespace {

using nlohmann::json;

// Passed in as the clock, in milliseconds, so cache ages and the start of the paging window come
// out the same on each run.
constexpr std::int64_t activities_now = 1800000000000;
constexpr std::int64_t may_first_ms = 1714545000000;  // 2024-05-01T06:30:00Z

// Builds an item that passes the ride filter as it stands. update() replaces top-level keys, so a
// test names just what differs, and a null in `changes` overwrites the default instead of removing
// the key.
json ride(json changes = json::object()) {
  json item = {{"id", 1},
               {"name", "Morning ride"},
               {"sport_type", "Ride"},
               {"start_date", "2024-05-01T06:30:00Z"},
               {"moving_time", 3600}};
  item.update(changes);
  return item;
}

// Client id "1" matches the cache that hold_cache writes, and activity:read_all gets past the
// scope check. expires_at lies far in the past, yet a sync is still offered: looking at the cache
// does not turn an expired access token away.
Credentials reader(std::string athlete) {
  return {.client_id = "1",
          .client_secret = "secretsecretsecret",
          .athlete_id = std::move(athlete),
          .access_token = "a",
          .refresh_token = "r",
          .scopes = {"read", "activity:read_all"},
          .expires_at = 1};
}

// Puts the whole process eight hours ahead of UTC for one scope and restores the former zone on
// the way out, since the environment outlives the test and would shift local dates in later ones.
class TimeZoneEast8 {
 public:
  TimeZoneEast8() {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (tz) saved_ = tz;
    // POSIX counts the offset westward, so UTC-8 means eight hours east of UTC. tzset then makes
    // the C library take up the changed variable.
    setenv("TZ", "UTC-8", 1);
    tzset();
  }
  ~TimeZoneEast8() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A TZ that was not set must be removed again; an empty value is not the same as none.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(StravaActivitySummaries, only_rides_of_thirty_seconds_with_an_id_and_a_zoned_start_are_kept) {
  // Id 5 drops out because 30.0 is a JSON float, not an integer; "012" fails for its leading zero
  // and "ride" for its case. Id 2 gets in through type, since a null sport_type counts as absent.
  const json list = json::array({
      ride({{"id", 1}, {"sport_type", "Run"}, {"type", "Ride"}}),           // sport_type wins
      ride({{"id", 2}, {"sport_type", nullptr}, {"type", "VirtualRide"}}),  // kept
      ride({{"id", 3}, {"moving_time", 29}}),
      ride({{"id", 4}, {"moving_time", 30}}),  // kept
      ride({{"id", 5}, {"moving_time", 30.0}}),
      ride({{"id", 6}, {"start_date", "2024-05-01T06:30:00"}}),
      ride({{"id", "012"}}),
      ride({{"id", 8}, {"sport_type", "ride"}}),
      json("not an object"),
  });
  const auto summaries = summarize_strava_activities(list);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].id, "2");
  EXPECT_EQ(summaries[0].sport_type, "VirtualRide");
  EXPECT_EQ(summaries[1].id, "4");
  EXPECT_EQ(summaries[1].elapsed_time_s, 30u);  // no elapsed_time: the moving time
}

TEST(StravaActivitySummaries, fields) {
  TimeZoneEast8 zone;
  // at(0) throws when the filter drops the ride, so an unsuitable change fails the test instead of
  // reading past an empty vector.
  const auto one = [](json changes) {
    return summarize_strava_activities(json::array({ride(changes)})).at(0);
  };
  const auto full = one({{"distance", 12345.0},
                         {"total_elevation_gain", 123.5},
                         {"elapsed_time", 4000},
                         {"average_watts", 180.4},
                         {"device_watts", true},
                         {"average_heartrate", 140.5},
                         {"max_heartrate", 171},
                         {"kilojoules", 650.2}});
  // 12345 m is 12.345 km, rounded to two decimals as 12.35; the climb of 123.5 m rounds up to 124.
  EXPECT_EQ(full.distance_km, 12.35);
  EXPECT_EQ(full.climb_m, 124);
  EXPECT_EQ(full.elapsed_time_s, 4000u);
  EXPECT_EQ(full.avg_power, 180.4);
  EXPECT_FALSE(full.np_power);
  EXPECT_EQ(full.avg_hr, 140.5);
  EXPECT_EQ(full.max_hr, 171);
  EXPECT_EQ(full.work_kj, 650.2);
  EXPECT_EQ(full.start_ms, may_first_ms);
  EXPECT_EQ(full.date, "2024-05-01");
  EXPECT_EQ(one({{"start_date", "2024-04-30T20:00:00Z"}}).date,
            "2024-05-01");  // local day, eight hours ahead

  EXPECT_EQ(one({{"distance", 5}}).distance_km, 0.01);
  EXPECT_EQ(one({{"distance", -5}}).distance_km, 0);
  const auto estimated = one({{"average_watts", 180.4}, {"device_watts", false}});
  EXPECT_FALSE(estimated.avg_power);  // Strava only estimated the power
  // device_watts is absent here and the average survives: it takes an explicit false to drop it.
  const auto weighted = one({{"average_watts", 180.4}, {"weighted_average_watts", 190}});
  EXPECT_EQ(weighted.avg_power, 180.4);
  EXPECT_EQ(weighted.np_power, 190);

  EXPECT_EQ(one({{"name", std::string(130, 'a')}}).name, std::string(120, 'a'));
  // The ideographic space in front is trimmed before the cut, and the limit counts characters, not
  // bytes: 2 + 118 = 120, though the two Chinese characters take six bytes in UTF-8.
  EXPECT_EQ(one({{"name", "\u3000骑行" + std::string(125, 'x') + " "}}).name, "骑行" + std::string(118, 'x'));
  EXPECT_EQ(one({{"name", "   "}}).name, "Strava 骑行");
  EXPECT_EQ(one({{"name", 5}}).name, "Strava 骑行");
}

class StravaActivityCacheTest : public ::testing::Test {
 protected:
  StravaActivityCacheTest() { state.connection = reader("42"); }
  // Holds the same cache in memory and on disk, under the ids of reader("42"). A failed
  // ASSERT_TRUE leaves this helper but not the calling test.
  void hold_cache(std::int64_t synced_at, std::vector<StravaActivitySummary> activities = {}) {
    state.activity_cache = ActivityCache{
        .client_id = "1", .athlete_id = "42", .synced_at = synced_at, .activities = std::move(activities)};
    ASSERT_TRUE(write_file_atomic(dir.path() / "strava-activities.json",
                                  encode_activity_cache(*state.activity_cache)));
  }
  TempDir dir;
  StravaState state;
};

TEST_F(StravaActivityCacheTest, reuse_within_15_min_or_15_s_with_refresh) {
  // Twenty seconds old lies between the two limits: fresh enough for a plain look, too old once a
  // refresh is asked for.
  hold_cache(activities_now - 20000, {{.id = "9"}});
  EXPECT_EQ(std::get<json>(look_at_activity_cache(state, dir.path(), false, activities_now)),
            (json{{"cached", true}, {"count", 1}, {"syncedAt", activities_now - 20000}}));
  const auto refresh = look_at_activity_cache(state, dir.path(), true, activities_now);
  ASSERT_TRUE(std::holds_alternative<ActivitySync>(refresh));
  EXPECT_EQ(std::get<ActivitySync>(refresh).athlete_id, "42");
  // Here the cache is exactly 900000 ms old, so the 15 minutes are an exclusive limit.
  EXPECT_TRUE(std::holds_alternative<ActivitySync>(
      look_at_activity_cache(state, dir.path(), false, activities_now - 20000 + 900000)));
}

TEST(StravaActivityPaging, reads_full_pages_on_up_to_ten_and_counts_an_activity_once) {
  ActivityPaging paging = start_activity_paging(activities_now);
  // The window opens 90 days before now, in seconds: 1800000000 - 90 * 86400 = 1792224000.
  EXPECT_EQ(athlete_activities_path(paging), "/athlete/activities?after=1792224000&per_page=100&page=1");
  auto page_of = [](int first, int count) {
    json page = json::array();
    for (int id = first; id < first + count; ++id) page.push_back({{"id", id}});
    return page;
  };
  // The result says whether to ask for another page. A full page of 100 means there may be more,
  // and the call has already moved the path on to page 2.
  EXPECT_EQ(take_activity_page(paging, page_of(1, 100)), true);
  EXPECT_EQ(athlete_activities_path(paging), "/athlete/activities?after=1792224000&per_page=100&page=2");
  EXPECT_EQ(take_activity_page(paging, page_of(100, 5)), false);  // 100 was on the first page too
  EXPECT_EQ(paging.items.size(), 104u);
  EXPECT_EQ(paging.items.back()["id"], 104);

  EXPECT_EQ(take_activity_page(paging, json::object()).error(),
            (StravaError{502, "Strava 返回的活动列表格式无效。"}));
  // Nine full pages each ask for another; the tenth is just as full but ends the reading, which
  // bounds a sync at 1000 items.
  ActivityPaging bounded = start_activity_paging(activities_now);
  for (int page = 1; page < 10; ++page)
    ASSERT_EQ(take_activity_page(bounded, page_of(page * 100, 100)), true);
  EXPECT_EQ(take_activity_page(bounded, page_of(1000, 100)), false);
}

TEST_F(StravaActivityCacheTest, a_stale_cache_goes_before_the_connection_checks) {
  // Eight days is past the age at which a cache may be kept at all. It has to leave memory and
  // disk even though the look itself then ends in an error.
  hold_cache(activities_now - 8 * 86400000LL);
  state.connection.refresh_token.reset();  // refused: the athlete must authorize again
  const auto look = look_at_activity_cache(state, dir.path(), false, activities_now);
  EXPECT_EQ(std::get<StravaError>(look), (StravaError{401, "Strava 授权已失效，请重新授权。"}));
  EXPECT_FALSE(state.activity_cache);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "strava-activities.json"));

  state.connection = reader("42");
  state.connection.scopes = {"read"};
  EXPECT_EQ(std::get<StravaError>(look_at_activity_cache(state, dir.path(), false, activities_now)),
            (StravaError{403, "请先授权 Strava 读取骑行活动摘要。"}));
}

TEST_F(StravaActivityCacheTest, a_sync_is_stored_newest_first_only_for_an_unchanged_connection) {
  // Records which connection the sync began with. store_activity_sync compares it with the state
  // at the end, because the connection can change while Strava is answering.
  const ActivitySync sync{.client_id = "1", .athlete_id = "42", .revision = state.connection_revision};
  const json list = json::array({ride({{"id", 1}, {"start_date", "2024-05-01T06:30:00Z"}}),
                                 ride({{"id", 2}, {"start_date", "2024-05-02T06:30:00Z"}}),
                                 ride({{"id", 3}, {"type", "Run"}, {"sport_type", "Run"}})});
  EXPECT_EQ(store_activity_sync(state, dir.path(), sync, json::object(), activities_now).error(),
            (StravaError{502, "Strava 返回的活动列表格式无效。"}));

  // With another revision the caller still gets its count of 2 (the run is filtered out), but
  // nothing is stored, so one connection's rides cannot end up under another.
  state.connection_revision += 1;
  EXPECT_EQ(store_activity_sync(state, dir.path(), sync, list, activities_now).value(),
            (json{{"cached", false}, {"count", 2}, {"syncedAt", activities_now}}));
  EXPECT_FALSE(state.activity_cache);

  state.connection_revision -= 1;
  ASSERT_TRUE(store_activity_sync(state, dir.path(), sync, list, activities_now));
  ASSERT_TRUE(state.activity_cache);
  // The list came oldest first; storing sorts by start, which puts the ride of 2 May in front.
  EXPECT_EQ(state.activity_cache->activities[0].id, "2");
  const auto on_disk = parse_activity_cache(read_file(dir.path() / "strava-activities.json").value());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->activities.size(), 2u);
}

TEST_F(StravaActivityCacheTest, analytics_facts_carry_the_cache_and_our_uploads) {
  hold_cache(activities_now - 1000, {{.id = "9"}});
  // Of these three, "55" alone qualifies: "66" belongs to athlete 7, and the queued ride has no
  // activity id yet.
  state.ledger.rides = {
      {"session-2026-01-01_00-00-01", {.owner = "42", .state = "synced", .activity_id = "55"}},
      {"session-2026-01-01_00-00-02", {.owner = "7", .state = "synced", .activity_id = "66"}},
      {"session-2026-01-01_00-00-03", {.owner = "42", .state = "queued"}}};
  const auto facts = strava_activity_facts(state, dir.path(), activities_now);
  ASSERT_EQ(facts.activities.size(), 1u);
  EXPECT_EQ(facts.synced_at_ms, activities_now - 1000);
  EXPECT_EQ(facts.linked_activity_ids, std::set<std::string>{"55"});
  EXPECT_TRUE(facts.connected);
  EXPECT_TRUE(facts.can_read_activities);

  // The cache is now seven days and one second old. Gathering the facts therefore has a side
  // effect: it deletes the stale file as well as leaving the activities out.
  const auto week_later = strava_activity_facts(state, dir.path(), activities_now + 7 * 86400000LL);
  EXPECT_TRUE(week_later.activities.empty());
  EXPECT_FALSE(week_later.synced_at_ms);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "strava-activities.json"));
}

}  // namespace
}  // namespace torvi::strava
