/*
 * Runs the state commands as the route table finds them, on a runtime with a temporary data
 * folder, and checks reply, runtime and files. A recording goes from idle to armed to
 * pending_save, and then to finished or, when discarded, to a new idle session; most refusals here
 * come from asking for a step out of that order or while a workout runs. StateCommandsTest works
 * on runtime_ directly. FinishRideTest prepares runtime_ first and then moves it into an
 * AppContext, because finish_ride_command takes the whole context.
 */
#include "app/app/handlers/state_commands.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/app/handlers/dispatcher.hpp"
#include "app/app/handlers/route_table.hpp"
#include "app/app/network/lan_share.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/support/strict_json.hpp"
#include "tests/app/runtime/runtime_fixture.hpp"
#include "tests/support/unflushable_folder.hpp"

namespace torvi::handlers {
namespace {

using nlohmann::ordered_json;

ordered_json command_body(std::string_view text) { return parse_json_strict(text).value(); }

// Two overloads let the tests read a reply in the same way whether it is an HTTP response with
// JSON text or already a document.
nlohmann::json reply_json(const http::HttpResponse& reply) {
  return nlohmann::json::parse(reply.body.view());
}
// Returns a reference to its argument, so the reply has to outlive what is read from it.
const nlohmann::json& reply_json(const nlohmann::json& document) { return document; }

class StateCommandsTest : public app::RuntimeTest {
 protected:
  // The command the route table runs for a POST to `path` without the
  // Bluetooth bridge.
  std::expected<StateCommandResult, http::ApiError> run(std::string_view path, std::string_view text = "{}") {
    const ApiRoute* route = find_route(Stage::dispatcher, "POST", path, false);
    if (route == nullptr || route->command == nullptr) {
      // ADD_FAILURE and not an ASSERT, because a fatal assertion cannot be used in a function that
      // returns a value. The error with status 0 then lets the caller go on to its own checks.
      ADD_FAILURE() << "no state command for " << path;
      return std::unexpected(http::ApiError{"", 0});
    }
    return route->command(runtime_, command_body(text), dir_.path());
  }
  // Reads the session id at the time of the call, so after a change of session it names the new
  // one.
  std::string session_body() const { return R"({"sessionId":")" + runtime_.recorder.session_id + "\"}"; }
  // A failed ASSERT in here leaves this helper, not the test that called it.
  void expect_refused(std::string_view path, std::string_view text, std::uint16_t status,
                      std::string_view message) {
    auto result = run(path, text);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().status, status) << path;
    EXPECT_EQ(result.error().message, message) << path;
  }
  // Records a few seconds at 200 W so the ride has a track.
  void ride_seconds(int n) {
    for (int i = 0; i < n; ++i) {
      const std::int64_t t = app::replay_t0 + i * 1000;
      ASSERT_TRUE(recorder::ingest_packet(runtime_.recorder, runtime_.sensors, app::trainer_packet(), t));
      ASSERT_TRUE(app::ride_runtime_tick(runtime_, t + 10));
    }
  }
};

TEST_F(StateCommandsTest, recording_life_start_end_and_reset) {
  // A session has an id before it is started, so even the right id is refused while nothing is
  // armed.
  expect_refused("/api/recording/end", session_body(), 409, "当前没有进行中的记录。");
  // Start accepts a body without an id, as below, but an id that is given must be that of the
  // current session.
  expect_refused("/api/recording/start", R"({"sessionId":"session-2020-01-01_00-00-00"})", 409,
                 "记录已结束或已切换，请检查当前记录。");
  auto started = run("/api/recording/start");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->ride_started, telemetry::RouteSource::strava);
  EXPECT_EQ(reply_json(started->reply)["armed"], true);
  auto again = run("/api/recording/start", session_body());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ride_started, std::nullopt);  // one ride_started per ride

  // An armed recording blocks both ways of leaving its route until it has been ended and a way of
  // saving chosen.
  expect_refused("/api/route/reset", "{}", 409, "请先结束本次记录并选择保存方式。");
  expect_refused("/api/routes/select", R"({"routeId":"jietaisi"})", 409, "请先结束本次记录并选择保存方式。");
  // Unlike start, end insists on the session id, even with a recording in progress.
  expect_refused("/api/recording/end", "{}", 409, "请确认当前记录并先停止训练。");
  auto ended = run("/api/recording/end", session_body());
  ASSERT_TRUE(ended);
  EXPECT_EQ(reply_json(ended->reply)["state"], "pending_save");
  auto twice = run("/api/recording/end", session_body());
  ASSERT_TRUE(twice);  // already pending: answered again
  EXPECT_EQ(reply_json(twice->reply)["state"], "pending_save");
  expect_refused("/api/recording/start", "{}", 409, "记录已结束或已切换，请检查当前记录。");

  // Sets the state of a finished ride by hand, because saving belongs to finish_ride_command and
  // this test stops short of it. Only then is a new recording asked for.
  runtime_.recorder.pending_save = false;
  runtime_.recorder.finished = true;
  const std::string old_id = runtime_.recorder.session_id;
  auto reset = run("/api/recording/new");
  ASSERT_TRUE(reset);
  EXPECT_NE(reply_json(reset->reply)["sessionId"], old_id);
  EXPECT_EQ(reply_json(reset->reply)["routeId"], "strava-flat");
  EXPECT_EQ(reply_json(reset->reply)["state"], "idle");
}

// The parked ride's record is written but its folder could not be flushed:
// the ride is parked as the record says, and the end's answer says what
// happened and names the folder.
TEST_F(StateCommandsTest, a_ride_end_whose_folder_cannot_be_flushed_parks_the_ride_and_says_so) {
  ASSERT_TRUE(run("/api/recording/start"));
  // Swapped in after the start, so the end is the command that meets the failing flush. The
  // recorder keeps a pointer, so the object behind it must live as long as the recorder uses it.
  runtime_.recorder.calls = &unflushable_folder_calls();
  const auto ended = run("/api/recording/end", session_body());
  // An error here does not mean that nothing happened: the ride is already parked in memory and in
  // pending-ride.json, as the checks below show.
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().status, 500);
  const std::string_view message = ended.error().message;
  EXPECT_NE(message.find("pending-ride.json"), std::string_view::npos) << message;
  EXPECT_NE(message.find("文件夹 " + dir_.path().string()), std::string_view::npos) << message;
  EXPECT_TRUE(runtime_.recorder.pending_save);
  EXPECT_NE(read("pending-ride.json").find(runtime_.recorder.session_id), std::string::npos);
  // The failing calls are still in place. Ending a ride that is already parked answers with its
  // state and does not report the flush again.
  const auto again = run("/api/recording/end", session_body());
  ASSERT_TRUE(again);
  EXPECT_EQ(reply_json(again->reply)["state"], "pending_save");
}

TEST_F(StateCommandsTest, busy_workouts_block_route_changes) {
  // Written straight into the runtime, as no trainer is connected that could start a workout.
  native_workout::WorkoutSnapshot running;
  running.state = native_workout::WorkoutState::Running;
  running.route_id = "strava-flat";
  runtime_.workout_snapshot = running;
  expect_refused("/api/routes/select", R"({"routeId":"jietaisi"})", 409, "请先结束当前训练，再切换路线");
  expect_refused("/api/route/reset", "{}", 409, "请先停止训练，再开始新记录。");
  expect_refused("/api/workouts/select", R"({"workoutId":"recovery-30"})", 409, "请先停止当前课表。");
  // Nothing is armed here, yet the refusal is about the workout and not about a missing recording,
  // so the workout is checked first.
  expect_refused("/api/recording/end", session_body(), 409, "请确认当前记录并先停止训练。");
  // The active route again: nothing to change, also while busy.
  auto same = run("/api/routes/select", R"({"routeId":"strava-flat"})");
  ASSERT_TRUE(same);
  EXPECT_EQ(reply_json(same->reply)["activeRouteId"], "strava-flat");
}

TEST_F(StateCommandsTest, route_and_workout_selection) {
  // An unknown id, an id that is not a string and a body that is not an object all end in the same
  // 404, so a malformed request cannot change the route.
  expect_refused("/api/routes/select", R"({"routeId":"nowhere"})", 404, "找不到这条路线");
  expect_refused("/api/routes/select", R"({"routeId":5})", 404, "找不到这条路线");
  expect_refused("/api/routes/select", "[1]", 404, "找不到这条路线");
  // Kept for comparison, because selecting another route also begins a new session and rebuilds
  // the workout snapshot for that route.
  const std::string old_id = runtime_.recorder.session_id;
  auto selected = run("/api/routes/select", R"({"routeId":"jietaisi"})");
  ASSERT_TRUE(selected);
  const auto doc = reply_json(selected->reply);
  EXPECT_EQ(doc["activeRouteId"], "jietaisi");
  EXPECT_EQ(doc["route"]["id"], "jietaisi");
  EXPECT_NE(runtime_.recorder.session_id, old_id);
  EXPECT_EQ(runtime_.workout_snapshot->route_id, "jietaisi");

  expect_refused("/api/workouts/select", R"({"workoutId":"nope"})", 404, "找不到这套课表。");
  expect_refused("/api/workouts/select", "{}", 404, "找不到这套课表。");
  auto workout = run("/api/workouts/select", R"({"workoutId":"recovery-30"})");
  ASSERT_TRUE(workout);
  EXPECT_EQ(workout->reply, (nlohmann::json{{"activeWorkoutId", "recovery-30"}}));
}

TEST_F(StateCommandsTest, other_paths) {
  // The lookup in run passes false for the Bluetooth bridge, and without it the path answers 501.
  expect_refused("/api/workout/command", "{}", 501, "当前服务未启用原生骑行台控制。");
  // No command at this path: the dispatcher's answer.
  const ApiRoute* pause = find_route(Stage::dispatcher, "POST", "/api/recording/pause", false);
  // Both outcomes are fine: no entry in the table, or an entry without a state command.
  EXPECT_TRUE(pause == nullptr || pause->command == nullptr);
  const http::HttpResponse unknown = unrouted_reply("POST", "/api/recording/pause");
  EXPECT_EQ(unknown.status, 405);
  EXPECT_TRUE(unknown.body.view().empty());
  // A route that was not imported is refused through the route table as well, not just by the
  // function behind it.
  expect_refused("/api/routes/delete", R"({"routeId":"jietaisi"})", 404, "仅支持删除已导入的本地 GPX 路线。");
}

// Sets up the context that finish_ride_command needs. A test first prepares the ride in runtime_,
// then calls share(), and from there on looks at the state through shared().
class FinishRideTest : public StateCommandsTest {
 protected:
  void SetUp() override {
    StateCommandsTest::SetUp();
    context_.data_dir = dir_.path();
    context_.lan_share = std::make_shared<network::LanShare>();
    const strava::StravaExecutors executors{.runtime = io_.get_executor(), .blocking = io_.get_executor()};
    context_.strava = strava::load_strava_service({.data_dir = dir_.path()}, {}, executors).value();
    context_.ride_runtime = std::make_shared<app::SharedRideRuntime>();
  }
  // The Strava locks wait on this loop's executor; nothing runs it, as the finish flow makes no Strava call.
  void TearDown() override { context_.strava.reset(); }
  // Declared before context_, so it is destroyed after it and outlives whatever in the context
  // holds its executor.
  boost::asio::io_context io_;
  // Moves the fixture's runtime into the context for the finish flow.
  void share() { context_.ride_runtime->state = std::move(runtime_); }
  app::RideRuntime& shared() { return context_.ride_runtime->state; }
  // Takes the session id from the shared runtime at the time of the call, so a refusal in these
  // tests is about the state of the ride and not about a wrong id.
  std::expected<FinishOutcome, http::ApiError> finish(const std::string& choice) {
    return finish_ride_command(context_, command_body(R"({"sessionId":")" + shared().recorder.session_id +
                                                      R"(","choice":")" + choice + "\"}"));
  }

  app::AppContext context_;
};

TEST_F(FinishRideTest, refusals_before_the_ride_is_looked_at) {
  share();
  struct Case {
    std::string_view text;
    std::uint16_t status;
    std::string_view message;
  };
  // The rows follow the order of the checks: session id, choice, exact spelling of the choice,
  // Strava authorization, and last the current session. The id "s" matches no ride, yet with
  // upload the answer is about authorization, so that check comes before the session is compared.
  for (const Case& c :
       {Case{R"({"choice":"local"})", 400, "缺少骑行记录编号。"},
        Case{R"({"sessionId":"s"})", 400, "请选择保存方式。"},
        Case{R"({"sessionId":"s","choice":"Local"})", 400, "无效的保存方式。"},
        Case{R"({"sessionId":"s","choice":"upload"})", 409, "请先授权 Strava 活动上传，或选择仅保存本地。"},
        Case{R"({"sessionId":"s","choice":"local"})", 409, "记录已处理或已切换。"}}) {
    auto result = finish_ride_command(context_, command_body(c.text));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().status, c.status) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
  // The same upload body now gets the replay message and not the one about authorization, so
  // replay mode is checked earlier.
  context_.replay = true;
  auto replay = finish_ride_command(context_, command_body(R"({"sessionId":"s","choice":"upload"})"));
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message, "回放模式不能上传到 Strava。");
}

TEST_F(FinishRideTest, save_locally_then_refuse_a_second_finish) {
  recorder::arm_recording(runtime_.recorder);
  // Gives the ride a track; without one, saving locally is refused with a 422.
  ride_seconds(5);
  ASSERT_TRUE(recorder::finish_recording(runtime_.recorder, "strava-flat"));
  share();
  const std::string id = shared().recorder.session_id;
  auto saved = finish("local");
  ASSERT_TRUE(saved);
  const auto doc = reply_json(saved->reply);
  EXPECT_EQ(doc["state"], "finished");
  EXPECT_EQ(doc["trainingSuggestions"], (nlohmann::json{{"ftp", nullptr}, {"maxHr", nullptr}}));  // too short
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / (id + ".gpx")));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending-ride.json"));
  // Sends the same session id again. The first finish settled the ride, so this one is refused and
  // cannot save it twice.
  auto second = finish("local");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "记录已处理或已切换。");
}

TEST_F(FinishRideTest, no_analysis_when_the_rider_turned_it_off) {
  runtime_.profile.auto_detect_training = false;
  recorder::arm_recording(runtime_.recorder);
  ride_seconds(3);
  ASSERT_TRUE(recorder::finish_recording(runtime_.recorder, "strava-flat"));
  share();
  auto saved = finish("local");
  ASSERT_TRUE(saved);
  // With detection off the whole value is null. When the analysis runs but finds nothing, as in
  // the test above, it is an object whose ftp and maxHr are null.
  EXPECT_EQ(reply_json(saved->reply)["trainingSuggestions"], nullptr);
  EXPECT_EQ(shared().recorder.training_suggestions, std::nullopt);
}

TEST_F(FinishRideTest, a_ride_without_track_stays_pending_until_discarded) {
  // Armed and ended without a packet, so there is no track to write.
  recorder::arm_recording(runtime_.recorder);
  ASSERT_TRUE(recorder::finish_recording(runtime_.recorder, "strava-flat"));
  share();
  const std::string id = shared().recorder.session_id;
  auto local = finish("local");
  ASSERT_FALSE(local);
  // The ride stays pending after this refusal, so the rider can still choose another way to finish
  // it, here discard.
  EXPECT_EQ(local.error().status, 422);
  EXPECT_TRUE(shared().recorder.pending_save);

  // A running workout blocks even a discard, so the snapshot has to be cleared before the ride can
  // be thrown away.
  native_workout::WorkoutSnapshot running;
  running.state = native_workout::WorkoutState::Running;
  shared().workout_snapshot = running;
  auto busy = finish("discard");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "请先停止训练，再结束记录。");
  shared().workout_snapshot = native_workout::WorkoutSnapshot{};

  auto discarded = finish("discard");
  ASSERT_TRUE(discarded);
  // Discarding replaces the session, which is why the old id was kept above: it is needed to look
  // for the old ride's files.
  EXPECT_TRUE(discarded->new_session);
  const auto doc = reply_json(discarded->reply);
  EXPECT_NE(doc["sessionId"], id);
  EXPECT_EQ(doc["state"], "idle");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending-ride.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / (id + ".csv")));
}

}  // namespace
}  // namespace torvi::handlers
