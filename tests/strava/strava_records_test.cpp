/*
 * Pins down the JSON text of the stored Strava records: the connection, the upload ledger, the
 * route catalog and the activity cache. Text goes through a parse function into a record and back
 * through the matching encode function, and the tests compare exact bytes, key order and closing
 * newline included. They also fix which faults make a parse fail and which gaps are filled with
 * defaults, since that decides whether an existing file still loads.
 */
#include "app/strava/strava_records.hpp"

#include <gtest/gtest.h>

namespace torvi::strava {
namespace {

TEST(StravaRecords, connection_reads_missing_keys_as_the_empty_connection_and_refuses_faults) {
  EXPECT_EQ(parse_credentials("{}"), Credentials{});
  // A record may also be written as an array, its values taken in key order. Here true fills
  // managed and "7" fills clientId, and the remaining fields keep their defaults.
  EXPECT_EQ(parse_credentials(" [true, \"7\"] \n"), (Credentials{.managed = true, .client_id = "7"}));
  // The connection has nine keys, so the array of ten values is one too many. A repeated key is
  // refused here, also inside the nested profile.
  for (const char* bad : {
           R"({"managed":true,"managed":false})",  // a key twice
           R"({"expiresAt":1.5})",                 // a fraction
           R"({"clientId":7})",                    // a number for a text
           R"({"scopes":["read",1]})",
           R"({"athleteProfile":{"avatarUrl":"a","avatarUrl":"b"}})",
           R"({"athleteProfile":[]})",   // a short profile array
           R"([1,2,3,4,5,6,7,8,9,10])",  // too many values
           R"({} {})",                   // something after the value
           "",
       }) {
    EXPECT_FALSE(parse_credentials(bad)) << bad;
  }
}

TEST(StravaRecords, connection_round_trips_in_key_order_with_nulls) {
  const Credentials full{.managed = false,
                         .client_id = "12345",
                         .client_secret = "secretsecretsecret",
                         .athlete_id = "77",
                         .athlete_profile = AthleteProfile{.avatar_url = std::nullopt},
                         .access_token = "a",
                         .refresh_token = "r",
                         .scopes = {"read", "activity:write"},
                         .expires_at = 1700000000};
  const std::string text = encode_credentials(full);
  EXPECT_EQ(text,
            R"({"managed":false,"clientId":"12345","clientSecret":"secretsecretsecret","athleteId":"77",)"
            R"("athleteProfile":{"avatarUrl":null},"accessToken":"a","refreshToken":"r",)"
            R"("scopes":["read","activity:write"],"expiresAt":1700000000})"
            "\n");
  EXPECT_EQ(parse_credentials(text), full);
  // The empty connection still writes every key. Client id and secret are empty texts, while the
  // athlete, the profile and both tokens are null.
  EXPECT_EQ(encode_credentials({}),
            R"({"managed":false,"clientId":"","clientSecret":"","athleteId":null,"athleteProfile":null,)"
            R"("accessToken":null,"refreshToken":null,"scopes":[],"expiresAt":0})"
            "\n");
}

TEST(StravaRecords, ledger_keeps_unknown_states_sorts_rides_and_keeps_the_later_of_a_repeated_ride) {
  // The second "session-b" replaces the first as a whole instead of merging with it: the state
  // "weird" is gone and only the explicit flag and the owner "x" remain. An empty array gives a
  // default entry, and the unknown key "extra" is skipped and not written back.
  auto ledger = parse_ledger(
      R"({"rides":{"session-b":{"state":"weird"},"session-a":[],"session-b":[true,"x"]},"extra":1})");
  ASSERT_TRUE(ledger) << ledger.error();
  EXPECT_EQ(ledger->rides.size(), 2u);
  EXPECT_EQ(ledger->rides["session-a"], Entry{});
  EXPECT_EQ(ledger->rides["session-b"], (Entry{.is_explicit = true, .owner = "x"}));
  EXPECT_EQ(
      encode_ledger(*ledger),
      R"({"owner":null,"enabledAt":null,"rides":{"session-a":{"explicit":false,"owner":"","state":"",)"
      R"("activityId":null,"uploadId":null,"message":null,"needsAuthorization":false,"nextAttemptAt":0,)"
      R"("failures":0,"polls":0},"session-b":{"explicit":true,"owner":"x","state":"","activityId":null,)"
      R"("uploadId":null,"message":null,"needsAuthorization":false,"nextAttemptAt":0,"failures":0,"polls":0}}})"
      "\n");
  // A file written before status checks were counted apart still loads.
  const auto older = parse_ledger(R"({"rides":{"s":{"state":"processing","failures":3}}})");
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(older->rides.at("s"), (Entry{.state = "processing", .failures = 3}));
  // The counters are unsigned 32-bit numbers: 4294967295 still fits, while 4294967296 and -1 are
  // refused instead of wrapping around.
  EXPECT_EQ(parse_ledger(R"({"rides":{"s":{"polls":4294967295}}})")->rides["s"].polls, 4294967295u);
  EXPECT_FALSE(parse_ledger(R"({"rides":{"s":{"polls":-1}}})"));
  EXPECT_TRUE(parse_ledger(R"({"rides":{"s":{"failures":4294967295}}})"));
  EXPECT_FALSE(parse_ledger(R"({"rides":{"s":{"failures":4294967296}}})"));
  EXPECT_FALSE(parse_ledger(R"({"rides":{"s":{"failures":-1}}})"));
  // An array may stand for a single entry, but not for the map of rides, which needs the session
  // ids as keys.
  EXPECT_FALSE(parse_ledger(R"({"rides":[]})"));
}

TEST(StravaRecords, caches_need_every_key_but_the_optional_activity_values) {
  // Only privateRoutes is missing here, and unlike in the connection and the ledger that fails the
  // whole parse.
  EXPECT_FALSE(parse_route_catalog(R"({"clientId":"1","athleteId":"2","syncedAt":3,"routes":[]})"));
  // The route has "b" before "a", so the comparison below also shows that routes are written back
  // with their own key order instead of a sorted one.
  auto catalog = parse_route_catalog(
      R"({"clientId":"1","athleteId":"2","privateRoutes":true,"syncedAt":3,"routes":[{"b":1,"a":2}]})");
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(encode_route_catalog(*catalog),
            R"({"clientId":"1","athleteId":"2","privateRoutes":true,"syncedAt":3,"routes":[{"b":1,"a":2}]})"
            "\n");
  EXPECT_FALSE(parse_route_catalog(R"(["1","2",true,3])"));  // a short array

  // The object is left open on purpose, so that each case below can add a key or just the closing
  // brace.
  const std::string ride =
      R"({"id":"9","name":"晨骑","sportType":"Ride","startMs":1,"date":"2026-01-02","movingTimeS":60,)"
      R"("elapsedTimeS":70,"distanceKm":1.5,"climbM":10)";
  auto cache = parse_activity_cache(R"({"clientId":"1","athleteId":"2","syncedAt":3,"activities":[)" + ride +
                                    R"(,"avgHr":null}]})");
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_FALSE(cache->activities.at(0).avg_hr);
  EXPECT_EQ(cache->activities.at(0).name, "晨骑");
  EXPECT_EQ(parse_activity_cache(encode_activity_cache(*cache))->activities.at(0).distance_km, 1.5);
  // Cutting out climbM leaves otherwise valid JSON, so the refusal can only come from the missing
  // key. avgHr, in contrast, may be null as above or absent.
  std::string no_climb = ride;
  no_climb.erase(no_climb.find(R"(,"climbM":10)"));
  EXPECT_FALSE(parse_activity_cache(R"({"clientId":"1","athleteId":"2","syncedAt":3,"activities":[)" +
                                    no_climb + "}]}"));
}

}  // namespace
}  // namespace torvi::strava
