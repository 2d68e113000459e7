/*
 * Feeds JSON bodies to handle_replay_ingest on the fixture's runtime and compares the reply with
 * what the replay clock and the recorder hold afterwards. A body can bring events stamped with
 * replayAt, a first tick in replayStartTick and an end time in replayThrough. The clock lives in
 * the runtime, not in the request, so within a test each accepted request limits what the next one
 * may send. A refusal does not roll back: what was applied before the bad value stays.
 */
#include "app/app/handlers/replay_ingest.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "app/support/strict_json.hpp"
#include "tests/app/runtime/runtime_fixture.hpp"

namespace torvi::handlers {
namespace {

using ReplayIngestTest = app::RuntimeTest;
using nlohmann::ordered_json;

// value() throws when the strict parser refuses the text, so a mistyped literal fails the test
// before the handler is called.
ordered_json body(std::string_view text) { return parse_json_strict(text).value(); }

// The time goes in as a 64-bit integer, so the JSON number has an integer type; the handler
// refuses a floating-point replayAt.
ordered_json event_at(std::int64_t t) {
  ordered_json e = ordered_json(app::trainer_packet());
  e["replayAt"] = t;
  return e;
}

TEST_F(ReplayIngestTest, non_object_bodies_are_refused) {
  for (std::string_view text : {"[1]", "\"x\"", "null"}) {
    auto reply = handle_replay_ingest(runtime_, body(text));
    ASSERT_FALSE(reply) << text;
    EXPECT_EQ(reply.error().status, 400);
  }
  // An object with none of the known keys is valid: it answers 204 and leaves no tick scheduled.
  auto empty = handle_replay_ingest(runtime_, body("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(runtime_.replay_clock->next_tick_ms, std::nullopt);
}

TEST_F(ReplayIngestTest, a_batch_runs_due_ticks_before_each_event) {
  recorder::arm_recording(runtime_.recorder);
  ordered_json first = ordered_json::object();
  first["events"] = ordered_json::array({event_at(app::replay_t0)});
  // The tick at -500 is due before the event at 0. Running it moves the schedule on by 1000 ms,
  // which gives the +500 expected below.
  first["replayStartTick"] = app::replay_t0 - 500;
  ASSERT_TRUE(handle_replay_ingest(runtime_, first));
  EXPECT_EQ(runtime_.replay_clock->next_tick_ms, app::replay_t0 + 500);
  EXPECT_EQ(runtime_.recorder.csv_row_count, 0u);  // the tick ran before the event: nothing fresh yet
  EXPECT_EQ(runtime_.recorder.packet_count, 1u);

  ordered_json through = ordered_json::object();
  through["events"] = ordered_json::object();  // not an array: ignored
  through["replayThrough"] = app::replay_t0 + 2600;
  ASSERT_TRUE(handle_replay_ingest(runtime_, through));
  EXPECT_EQ(runtime_.recorder.csv_row_count, 3u);  // ticks at +500, +1500 and +2500
  // 1700000009000 would lie 6400 ms past the clock, but a number written with a fraction does not
  // count as a time. The request succeeds and the clock stays at +2600.
  auto fractional = handle_replay_ingest(runtime_, body(R"({"replayThrough":1700000009000.0})"));
  ASSERT_TRUE(fractional);
  EXPECT_EQ(runtime_.replay_clock->last_event_ms, app::replay_t0 + 2600);
}

TEST_F(ReplayIngestTest, refusals_keep_the_earlier_events) {
  struct Case {
    ordered_json second;
    std::string_view message;
  };
  ordered_json no_time = app::trainer_packet();
  ordered_json float_time = event_at(0);
  float_time["replayAt"] = 1.7e12;
  ordered_json string_time = event_at(0);
  string_time["replayAt"] = "1700000000000";
  const Case cases[] = {{no_time, "回放事件需要原始时间戳。"},
                        {float_time, "回放事件需要原始时间戳。"},
                        {string_time, "回放事件需要原始时间戳。"},
                        {ordered_json(5), "回放事件需要原始时间戳。"},
                        {event_at(app::replay_t0 - 1), "回放时间戳无效或乱序。"},
                        {event_at(0), "回放时间戳无效或乱序。"}};
  // The good event of each case must not lie behind the clock left by the case before, so t grows
  // by 10. The fifth case starts at +40, and its second event at -1 is then out of order.
  std::int64_t t = app::replay_t0;
  for (const Case& c : cases) {
    // Read again for each case because the cases share one recorder, whose count carries over.
    const std::uint64_t packets = runtime_.recorder.packet_count;
    recorder::arm_recording(runtime_.recorder);
    ordered_json request = ordered_json::object();
    request["events"] = ordered_json::array({event_at(t), c.second});
    auto reply = handle_replay_ingest(runtime_, request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status, 400);
    EXPECT_EQ(reply.error().message, c.message);
    EXPECT_EQ(runtime_.recorder.packet_count, packets + 1);  // the first event stayed applied
    EXPECT_EQ(runtime_.replay_clock->last_event_ms, t);
    t += 10;
    if (c.message == "回放时间戳无效或乱序。") break;  // later cases would be out of order anyway
  }
}

// One request cannot replay more than a day past the clock, however the
// events are spaced; a day is accepted.
TEST_F(ReplayIngestTest, one_request_covers_at_most_a_day) {
  // Puts the clock at replay_t0, so the day is measured from a known time.
  ASSERT_TRUE(handle_replay_ingest(runtime_, body(R"({"replayThrough":1700000000000})")));
  ordered_json request = ordered_json::object();
  // 86400000 ms is exactly one day and passes. The next event is just 1 ms later but lies 86400001
  // ms past the clock as the request found it, so the limit counts from there and not from the
  // previous event.
  request["events"] =
      ordered_json::array({event_at(app::replay_t0 + 86400000), event_at(app::replay_t0 + 86400001)});
  auto reply = handle_replay_ingest(runtime_, request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "回放时间戳无效或乱序。");
  EXPECT_EQ(runtime_.replay_clock->last_event_ms, app::replay_t0 + 86400000);
  // The next request has a day of its own.
  ASSERT_TRUE(handle_replay_ingest(runtime_, body(R"({"replayThrough":1700086400001})")));
}

// Times far outside the accepted range are refused before any arithmetic
// with them (UBSan catches an overflowing subtraction).
TEST_F(ReplayIngestTest, extreme_times_are_refused) {
  // With the clock set there is an earlier time to subtract; the smallest 64-bit value minus
  // 1700000000000 would not fit.
  ASSERT_TRUE(handle_replay_ingest(runtime_, body(R"({"replayThrough":1700000000000})")));
  for (const std::int64_t t : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                               std::numeric_limits<std::int64_t>::max()}) {
    ordered_json request = ordered_json::object();
    request["events"] = ordered_json::array({event_at(t)});
    auto reply = handle_replay_ingest(runtime_, request);
    ASSERT_FALSE(reply) << t;
    EXPECT_EQ(reply.error().message, "回放时间戳无效或乱序。");
    // The same time must also be refused when it arrives as replayThrough rather than in an event.
    ordered_json through = ordered_json::object();
    through["replayThrough"] = t;
    EXPECT_FALSE(handle_replay_ingest(runtime_, through)) << t;
  }
  EXPECT_EQ(runtime_.replay_clock->last_event_ms, app::replay_t0);
}

}  // namespace
}  // namespace torvi::handlers
