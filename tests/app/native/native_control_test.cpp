// The native control through the real ride runtime and recorder, with a fake
// trainer link and clocks moved by hand.
#include "app/app/native/native_control.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app/handlers/dispatcher.hpp"
#include "app/app/handlers/live_state.hpp"
#include "app/app/handlers/profile_routes.hpp"
#include "app/app/handlers/route_table.hpp"
#include "app/app/handlers/state_commands.hpp"
#include "app/app/native/trainer_control.hpp"
#include "app/app/native/workout_command.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/native_ble/ble_clock.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/support/json_text.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/time_text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/freezable_file_system.hpp"
#include "tests/support/held_call.hpp"
#include "tests/support/parked_ride.hpp"
#include "tests/support/read_refused.hpp"
#include "tests/support/steady_route.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::app::native {
namespace {

using namespace std::chrono_literals;
using native_workout::WorkoutState;
using native_workout::WriteFailure;
using Json = nlohmann::json;

TrainerWriteResult write_failed(WriteFailure failure, std::string text) {
  return std::unexpected(native_workout::TrainerWriteError{.failure = failure, .text = std::move(text)});
}

std::string hex(const sensors::FecFrame& frame) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (i) text += ' ';
    text += digits[frame[i] >> 4];
    text += digits[frame[i] & 15];
  }
  return text;
}

const std::string release_frame = "A4 09 4F 05 30 FF FF FF FF FF FF 00 D7";

template <class T>
bool ready(const std::future<T>& answer) {
  return answer.wait_for(0s) == std::future_status::ready;
}

// The trainer slot: records every FE-C frame it is asked to write, with the
// workout state the ride runtime showed at that moment, and answers as
// scripted — success, a refusal, never (until the test ends), or success
// once the test lets the held writes go. Without a link, a write is answered
// as the link's loss.
struct FakeTrainer {
  enum class Reply { ok, fail, silent, held };
  bool can_control = true;
  bool connected = true;
  bool released = false;  // what the trainer's connection reports about its hold
  Reply reply = Reply::ok;
  std::shared_ptr<SharedRideRuntime> runtime;
  std::vector<std::string> frames;
  std::vector<std::string> states_at_write;  // the stored snapshot's "state" at each frame
  std::vector<std::string> events;           // frames and disconnects, in order
  std::vector<std::shared_ptr<boost::asio::steady_timer>> silent;

  TrainerLink link() {
    TrainerLink l;
    l.can_control = [this]() -> awaitable<Yes> { co_return can_control ? Yes::yes : Yes::no; };
    l.released = [this] { return released; };
    l.write = [this](TrainerCommand command) -> awaitable<TrainerWriteResult> {
      if (!connected || !can_control)
        co_return write_failed(WriteFailure::link_lost, "骑行台的写入连接已断开");
      frames.push_back(hex(sensors::encode_fec_command(command)));
      states_at_write.emplace_back(
          native_workout::snapshot_state_name(*lock_ride_runtime(*runtime)->workout_snapshot));
      events.push_back(frames.back());
      if (reply == Reply::fail) co_return write_failed(WriteFailure::refused, "write failed");
      if (reply == Reply::silent || reply == Reply::held) {
        const bool answers = reply == Reply::held;
        auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
        silent.push_back(timer);
        timer->expires_after(1h);
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (answers) co_return TrainerWriteResult{};
        co_return write_failed(WriteFailure::refused, "dropped");
      }
      co_return TrainerWriteResult{};
    };
    l.disconnect_all = [this]() -> awaitable<void> {
      events.push_back("disconnect");
      connected = false;
      can_control = false;
      co_return;
    };
    return l;
  }
  void wake_silent() {
    for (auto& t : silent) t->cancel();
    silent.clear();
  }
};

class NativeControlTest : public ::testing::Test {
 public:
  NativeControlTest() {
    auto shared = std::make_shared<SharedRideRuntime>();
    auto& state = shared->state;
    state.data_dir = dir.path();
    state.routes.emplace("jietaisi", steady_route("jietaisi"));
    state.routes.emplace("other", steady_route("other"));
    state.routes.emplace("climb", steady_route("climb", 3.0));
    state.default_route_id = "jietaisi";
    state.active_route_id = "jietaisi";
    state.profile = RiderProfile{};
    start_first_session(state, wall_ms - 60'000);
    runtime = shared;
    trainer.runtime = shared;
    control = std::make_shared<NativeControl>(std::make_shared<native_ble::TrainerGate>(io.get_executor()));
    auto e = std::make_shared<ControlEnv>();
    e->ride_runtime = shared;
    e->trainer = trainer.link();
    e->monotonic_now = [this] { return clock; };
    e->wall_now_ms = [this] { return wall_ms; };
    e->reply_deadline = 50ms;
    e->blocking = blocking.get_executor();
    e->disk = disk.get_executor();
    env = e;
  }
  ~NativeControlTest() override {
    trainer.wake_silent();
    io.restart();
    io.run_for(100ms);
  }

  template <class T>
  T run(awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    while (future.wait_for(0s) != std::future_status::ready) {
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return future.get();
  }

  std::expected<Json, http::ApiError> command(std::string_view body) {
    auto parsed = parse_json_strict(body);
    const nlohmann::ordered_json value = parsed ? *parsed : nlohmann::ordered_json(nullptr);
    return run(apply_workout_request(control, env, value));
  }

  // The trainer reports power, cadence and speed now.
  void pedal(double cadence, double speed = 25.0) {
    auto& s = runtime->state.sensors;
    s.trainer_power = 150.0;
    s.trainer_power_ms = wall_ms;
    s.trainer_cadence = cadence;
    s.trainer_cadence_ms = wall_ms;
    s.trainer_speed = speed;
    s.trainer_speed_ms = wall_ms;
  }

  // One 200 ms period of the control task.
  void tick(double cadence = 90.0) {
    clock += 200ms;
    wall_ms += 200;
    pedal(cadence);
    run(native_control_period(*control, *env));
  }

  // One control tick `gap` after the last with no fresh readings: the trainer
  // silent, or the program itself not run meanwhile.
  void tick_without_readings(std::chrono::milliseconds gap) {
    clock += gap;
    wall_ms += gap.count();
    run([this]() -> awaitable<void> {
      ControlGuard guard = co_await control->lock();
      co_await native_workout_tick(*env, *control->engine, true);
    }());
  }

  // The application's context around this ride and this control, its
  // blocking work on `blocking`.
  void wire(AppContext& context, const boost::asio::any_io_executor& blocking) {
    context.ride_runtime = runtime;
    context.trainer_control = std::make_shared<TrainerControl>(TrainerControl{control, env});
    context.blocking = blocking;
    context.data_dir = dir.path();
  }

  // An ERG workout started and running on the trainer.
  void start_running_workout() {
    ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
    for (int i = 0; i < 8 && control->engine->state != WorkoutState::Running; ++i) tick(90);
    ASSERT_EQ(control->engine->state, WorkoutState::Running);
  }

  // 下一阶段 with the trainer answering as `reply`, the program frozen for
  // `freeze` (on the manual Bluetooth clock too) while the command waits for
  // the trainer; `meanwhile` happens during the freeze. A held write is let
  // go after it.
  std::expected<Json, http::ApiError> skip_across_a_freeze(FakeTrainer::Reply reply,
                                                           std::chrono::milliseconds freeze,
                                                           const std::function<void()>& meanwhile = {}) {
    trainer.reply = reply;
    const nlohmann::ordered_json skip = *parse_json_strict(R"({"action":"skip"})");
    auto skipped =
        boost::asio::co_spawn(io, apply_workout_request(control, env, skip), boost::asio::use_future);
    settle();
    native_ble::BleClock::advance(freeze);
    clock += freeze;
    wall_ms += freeze.count();
    if (meanwhile) meanwhile();
    settle();
    if (reply == FakeTrainer::Reply::held) trainer.wake_silent();
    for (int i = 0; i < 1000 && !ready(skipped); ++i) {
      native_ble::BleClock::advance(10ms);
      settle();
    }
    trainer.reply = FakeTrainer::Reply::ok;
    if (!ready(skipped)) return std::unexpected(http::ApiError{"no answer", 0});
    return skipped.get();
  }

  // Runs every handler that is ready, without moving any clock.
  void settle() {
    do io.restart();
    while (io.poll() > 0);
  }

  Json snapshot() { return native_workout::workout_snapshot_json(*runtime->state.workout_snapshot); }
  WorkoutState state() { return control->engine->state; }
  recorder::RideRecorder& recorder() { return runtime->state.recorder; }

  TempDir dir;  // first in, last out: the recorder's files live in it
  // Before the pools, so it outlives them: work that ends on a pool after its
  // waiter gave up still holds an event whose channel lives in this loop.
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{1};
  boost::asio::thread_pool disk{1};
  FakeTrainer trainer;
  Instant clock = Instant(std::chrono::hours(500));
  std::int64_t wall_ms = 1'765'500'000'000;
  std::shared_ptr<SharedRideRuntime> runtime;
  std::shared_ptr<NativeControl> control;
  std::shared_ptr<ControlEnv> env;
};

TEST_F(NativeControlTest, ErgRecoveryStartsOnPedallingAndStopReleasesTheTrainer) {
  recorder().end_distance_km = 5.0;  // a slope ride's lap end, which ERG lifts
  const auto started = command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)["ok"], true);
  EXPECT_EQ((*started)["workout"]["state"], "pedaling");
  EXPECT_EQ((*started)["workout"]["detail"], "踩到 40 rpm 启动训练");
  EXPECT_TRUE(recorder().armed);
  EXPECT_TRUE(recorder().repeat_route);
  EXPECT_FALSE(recorder().end_distance_km);
  EXPECT_TRUE(trainer.frames.empty());
  EXPECT_TRUE(workout_holds_trainer(*control));
  EXPECT_TRUE(control->shared->workout_holds_trainer);

  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  ASSERT_EQ(trainer.frames.size(), 1u);
  EXPECT_EQ(trainer.frames[0].substr(0, 35), "A4 09 4F 05 31 FF FF FF FF FF 68 01");
  EXPECT_EQ(snapshot()["state"], "running");
  EXPECT_EQ(snapshot()["target"], 90);
  EXPECT_EQ(snapshot()["detail"], "功率课表 · 目标 90 W");

  const auto stopped = command(R"({"action":"stop"})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(trainer.frames.back(), release_frame);
  EXPECT_EQ((*stopped)["workout"]["state"], "stopped");
  EXPECT_EQ((*stopped)["workout"]["release"], "written");
  ASSERT_TRUE(run_ride_tick(*runtime, wall_ms));
  EXPECT_TRUE(recorder().pending_save);  // the ride now waits to be saved
  EXPECT_FALSE(workout_holds_trainer(*control));
  // The snapshot before the write already showed the release under way.
  EXPECT_EQ(trainer.states_at_write.back(), "releasing");
}

TEST_F(NativeControlTest, RefusalsCarryTheirStatusAndSentence) {
  struct Case {
    std::string name;
    std::function<void(NativeControlTest&)> setup;
    std::string body;
    std::uint16_t status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty body", nullptr, "", 400, "无效的控制指令。"},
      {"unknown action", nullptr, R"({"action":"Stop"})", 400, "无效的控制指令。"},
      {"watts out of range", nullptr, R"({"action":"adjust_target","delta_watts":40000})", 400,
       "无效的控制指令。"},
      {"shutting down", [](NativeControlTest& t) { t.control->shared->shutting_down = true; },
       R"({"action":"stop"})", 503, "Torvi 正在退出。"},
      {"no trainer", [](NativeControlTest& t) { t.trainer.can_control = false; },
       R"({"action":"start","mode":"erg"})", 409, "请先连接支持控阻的骑行台。"},
      {"busy",
       [](NativeControlTest& t) {
         t.runtime->state.workout_snapshot.edit(
             [](native_workout::WorkoutSnapshot& w) { w.state = native_workout::WorkoutState::Running; });
       },
       R"({"action":"start","mode":"erg"})", 409, "路线已变化或训练正在进行。"},
      {"release unconfirmed",
       [](NativeControlTest& t) {
         t.runtime->state.workout_snapshot.edit([](native_workout::WorkoutSnapshot& w) {
           w.state = native_workout::WorkoutState::ReleaseUnconfirmed;
         });
       },
       R"({"action":"start","mode":"erg"})", 409, "路线已变化或训练正在进行。"},
      {"ride pending", [](NativeControlTest& t) { t.recorder().pending_save = true; },
       R"({"action":"start","mode":"erg"})", 409, "路线已变化或训练正在进行。"},
      {"other route", nullptr, R"({"action":"start","mode":"erg","routeId":"other"})", 409,
       "路线已变化或训练正在进行。"},
      {"unknown workout", nullptr, R"({"action":"start","mode":"erg","workoutId":"nope"})", 404,
       "找不到这套课表。"},
      {"selected workout missing",
       [](NativeControlTest& t) { t.runtime->state.selected_workout_id = "gone"; },
       R"({"action":"start","mode":"slope"})", 404, "找不到这套课表。"},
      {"ride finished", [](NativeControlTest& t) { t.recorder().finished = true; },
       R"({"action":"start","mode":"erg"})", 409, "路线已变化或训练正在进行。"},
      {"slope at route end", [](NativeControlTest& t) { t.recorder().total_distance_km = 9.9996; },
       R"({"action":"start","mode":"slope"})", 422, "已到路线终点，请在右侧「本次记录」中新建记录。"},
      {"pause without engine", nullptr, R"({"action":"pause"})", 409, "当前没有运行中的训练。"},
      {"extend without engine", nullptr, R"({"action":"extend","seconds":60})", 409,
       "当前没有运行中的训练。"},
  };
  for (const auto& c : cases) {
    NativeControlTest* self = this;
    control->shared->shutting_down = false;
    trainer.can_control = true;
    recorder().pending_save = false;
    recorder().finished = false;
    recorder().total_distance_km = 0.0;
    runtime->state.workout_snapshot = native_workout::idle_workout_snapshot("jietaisi");
    runtime->state.selected_workout_id = "recovery-30";
    if (c.setup) c.setup(*self);
    const auto before = runtime->state.workout_snapshot;
    const auto result = command(c.body);
    ASSERT_FALSE(result) << c.name;
    // A refused start leaves the ride's end where it was.
    EXPECT_FALSE(recorder().repeat_route) << c.name;
    EXPECT_FALSE(recorder().end_distance_km) << c.name;
    EXPECT_EQ(result.error().status, c.status) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(runtime->state.workout_snapshot, *before) << c.name;
    EXPECT_FALSE(control->engine) << c.name;
    EXPECT_FALSE(recorder().armed) << c.name;
  }
  EXPECT_EQ(native_control_unavailable.status, 501);
  EXPECT_EQ(native_control_unavailable.message, "当前服务未启用原生骑行台控制。");
}

TEST_F(NativeControlTest, DroppingTheEngineFreesTheTrainer) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg"})"));
  EXPECT_TRUE(control->shared->workout_holds_trainer);
  run(drop_workout_engine(control));
  EXPECT_FALSE(control->engine);
  EXPECT_FALSE(control->shared->workout_holds_trainer);
  EXPECT_EQ(command(R"({"action":"pause"})").error().message, "当前没有运行中的训练。");
}

TEST_F(NativeControlTest, StopWithoutAnEngineAnswersTheStoredSnapshot) {
  const auto reply = command(R"({"action":"stop","extra":[1,2]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(),
            Json({{"ok", true},
                  {"workout", workout_snapshot_json(native_workout::idle_workout_snapshot("jietaisi"))}})
                .dump());
  EXPECT_TRUE(trainer.frames.empty());
}

TEST_F(NativeControlTest, EngineRefusalsAnswerNotNow) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"slope"})"));
  for (const char* body :
       {R"({"action":"pause"})", R"({"action":"bias","delta_pct":5})",
        R"({"action":"switch_mode","mode":"erg"})", R"({"action":"extend","seconds":60})"}) {
    const auto result = command(body);
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().status, 409);
    EXPECT_EQ(result.error().message, "当前训练状态下无法执行此操作。");
  }
  EXPECT_EQ(state(), WorkoutState::Pedaling);
  // Start again while the first one is busy.
  const auto again = command(R"({"action":"start","mode":"erg"})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "路线已变化或训练正在进行。");
}

TEST_F(NativeControlTest, AcceptedCommandRunsOneTickBeforeTheReply) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  ASSERT_EQ(state(), WorkoutState::Running);
  const auto skipped = command(R"({"action":"skip"})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ((*skipped)["workout"]["stage"], 1);
  EXPECT_EQ((*skipped)["workout"]["stageResults"][0], "skipped");
  EXPECT_EQ((*skipped)["workout"]["target"], 110);  // 0.55 × 200 W, written by the command's tick
  EXPECT_EQ(trainer.frames.size(), 2u);

  const auto switched = command(R"({"action":"switch_mode","mode":"slope"})");
  ASSERT_TRUE(switched);
  EXPECT_EQ(recorder().end_distance_km, 10.0);  // the end of the lap being ridden
  EXPECT_EQ((*switched)["workout"]["mode"], "slope");
  EXPECT_EQ((*switched)["workout"]["appliedGradePct"], 0.0);
}

TEST_F(NativeControlTest, SlopeGradesReachTheTrainerAtMostOnePointAndThreeQuarterSecondApart) {
  runtime->state.active_route_id = "climb";  // 3 % all the way
  runtime->state.workout_snapshot = native_workout::idle_workout_snapshot("climb");
  recorder().repeat_route = true;
  runtime->state.profile.slope_difficulty_pct = 50.0;
  ASSERT_TRUE(command(R"({"action":"start","mode":"slope"})"));
  for (int i = 0; i < 40; ++i) tick(90);
  // 3 % at 50 % difficulty is 1.5 %: 0, then 1, then 1.5, then repeats every 2 s.
  ASSERT_GE(trainer.frames.size(), 4u);
  EXPECT_EQ(snapshot()["appliedGradePct"], 1.5);
  EXPECT_EQ(snapshot()["detail"], "坡度模拟 · 已下发 1.5%");
  EXPECT_EQ(recorder().end_distance_km, 10.0);  // slope ends the repeated route at the lap's end
}

TEST_F(NativeControlTest, SilentTrainerCountsAsAFailedWriteAfterTheDeadline) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  trainer.reply = FakeTrainer::Reply::silent;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_EQ(trainer.frames.size(), 1u);
  EXPECT_EQ(state(), WorkoutState::Releasing);
  EXPECT_EQ(snapshot()["detail"], "骑行台指令写入失败");
  // The lock is free again: a command gets through.
  EXPECT_TRUE(command(R"({"action":"pause"})").error().status == 409);
}

// The Bluetooth clock moved by hand for the length of a test.
struct ManualBluetoothClock {
  ManualBluetoothClock() { native_ble::BleClock::use_manual_time(); }
  ~ManualBluetoothClock() { native_ble::BleClock::use_real_time(); }
  ManualBluetoothClock(const ManualBluetoothClock&) = delete;
  ManualBluetoothClock& operator=(const ManualBluetoothClock&) = delete;
};

// A freeze of the program ends the workout by its length alone, told the same
// way whatever ran first once it thawed: the control tick before the
// trainer's readings of the freeze were read or after them, a command's tick,
// or the wait for a write that the freeze caught. 4.5 s or more ends it as the
// program's stall with its seconds; a shorter freeze never ends it.
TEST_F(NativeControlTest, AFreezeEndsTheWorkoutByItsLengthWhateverRanFirstAfterIt) {
  const ManualBluetoothClock manual;
  enum class Variant { tick_before_readings, tick_after_readings, command_first, write_waiting };
  const std::pair<Variant, const char*> variants[] = {
      {Variant::tick_before_readings, "the control tick before the readings"},
      {Variant::tick_after_readings, "the control tick after the readings"},
      {Variant::command_first, "a command's tick first"},
      {Variant::write_waiting, "a write waiting for its reply"},
  };
  for (const int freeze_s : {4, 5, 8, 12}) {
    for (const auto& [variant, name] : variants) {
      SCOPED_TRACE(std::to_string(freeze_s) + " s, " + name);
      const std::chrono::seconds freeze(freeze_s);
      start_running_workout();
      if (variant == Variant::write_waiting) {
        ASSERT_TRUE(skip_across_a_freeze(FakeTrainer::Reply::held, freeze));
      } else {
        clock += freeze;  // the next step comes late by the freeze
        wall_ms += freeze / 1ms;
        if (variant == Variant::tick_before_readings) {
          tick_without_readings(200ms);
        } else if (variant == Variant::tick_after_readings) {
          tick();
        } else {
          clock += 200ms;
          wall_ms += 200;
          pedal(90);
          ASSERT_TRUE(command(R"({"action":"skip"})"));
        }
      }
      for (int i = 0; i < 3; ++i) tick();
      if (freeze_s < 5) {
        EXPECT_EQ(snapshot()["state"], "running");
        EXPECT_EQ(snapshot()["endReason"], nullptr);
        ASSERT_TRUE(command(R"({"action":"stop"})"));
        ASSERT_TRUE(run_ride_tick(*runtime, wall_ms));
        ASSERT_TRUE(create_ride_session(runtime->state));
        continue;
      }
      EXPECT_EQ(snapshot()["state"], "stopped");
      EXPECT_EQ(snapshot()["endReason"], "program-stalled");
      EXPECT_EQ(snapshot()["stalledSeconds"], freeze_s);
      EXPECT_EQ(snapshot()["detail"], "程序停顿过，未收到骑行台数据");
      EXPECT_FALSE(recorder().pending_save);  // the ride goes on
    }
  }

  // A write that the trainer never answers, waiting across a freeze, is the
  // program's stall too, never the trainer's refusal.
  start_running_workout();
  const auto answer = skip_across_a_freeze(FakeTrainer::Reply::silent, 2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["workout"]["state"], "releasing");
  tick();
  EXPECT_EQ(snapshot()["endReason"], "program-stalled");
  EXPECT_EQ(snapshot()["stalledSeconds"], 2);
}

// A trainer whose link went is told as lost, with or without a stall of the
// program: the link down at a write, or found down by the release of a
// workout that a freeze ended.
TEST_F(NativeControlTest, ALostLinkIsTheTrainersLossWithOrWithoutAStall) {
  const ManualBluetoothClock manual;
  for (const int freeze_s : {0, 8}) {
    for (const bool write_waiting : {false, true}) {
      if (freeze_s == 0 && write_waiting) continue;
      SCOPED_TRACE(std::to_string(freeze_s) + " s" + (write_waiting ? ", a write waiting" : ""));
      trainer.connected = true;
      start_running_workout();
      if (write_waiting) {
        // The trainer takes the new block's target, then its link goes
        // while the program does not run.
        ASSERT_TRUE(skip_across_a_freeze(FakeTrainer::Reply::held, std::chrono::seconds(freeze_s),
                                         [this] { trainer.connected = false; }));
      } else {
        trainer.connected = false;
        clock += std::chrono::seconds(freeze_s);
        wall_ms += freeze_s * 1000;
      }
      // The trainer's last readings are still fresh: only its link tells.
      for (int i = 0; i < 30 && snapshot()["busy"] == true; ++i) tick();
      EXPECT_EQ(snapshot()["endReason"], "trainer-lost");
      EXPECT_EQ(snapshot()["detail"], "未能确认释放阻力，请停止踩踏，重连后点击退出重试");
      EXPECT_FALSE(snapshot().contains("stalledSeconds"));
      trainer.connected = true;
      trainer.released = true;  // its connection writes the owed release when it is back
      tick();
      EXPECT_EQ(snapshot()["state"], "stopped");
      EXPECT_EQ(snapshot()["endReason"], "trainer-lost");
      trainer.released = false;
    }
  }
}

TEST_F(NativeControlTest, ThreeFailedReleasesHoldTheTrainerUntilAStopReleasesIt) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  trainer.reply = FakeTrainer::Reply::fail;
  ASSERT_TRUE(command(R"({"action":"stop"})"));
  tick();
  tick();
  EXPECT_EQ(state(), WorkoutState::ReleaseUnconfirmed);
  EXPECT_EQ(snapshot()["release"], "unconfirmed");
  EXPECT_EQ(snapshot()["detail"], "未能确认释放阻力，请停止踩踏，重连后点击退出重试");
  EXPECT_FALSE(recorder().pending_save);
  // The trainer's connection must not change while it owes the release.
  EXPECT_TRUE(workout_holds_trainer(*control));
  EXPECT_TRUE(control->shared->workout_holds_trainer);

  // Retry path: the trainer answers again and a stop releases it.
  trainer.reply = FakeTrainer::Reply::ok;
  const auto retried = command(R"({"action":"stop"})");
  ASSERT_TRUE(retried);
  EXPECT_EQ((*retried)["workout"]["state"], "stopped");
  EXPECT_EQ((*retried)["workout"]["release"], "written");
  EXPECT_EQ(trainer.frames.back(), release_frame);
  EXPECT_FALSE(control->shared->workout_holds_trainer);
}

TEST_F(NativeControlTest, AGoneTrainerKeepsItsReleaseOwedUntilItsConnectionReleasesIt) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  trainer.can_control = false;  // gone: every write fails at once
  ASSERT_TRUE(command(R"({"action":"stop"})"));
  tick();
  tick();
  ASSERT_EQ(state(), WorkoutState::ReleaseUnconfirmed);
  // A stop tries three more times and gives nothing up.
  ASSERT_TRUE(command(R"({"action":"stop"})"));
  tick();
  tick();
  tick();
  ASSERT_EQ(state(), WorkoutState::ReleaseUnconfirmed);
  EXPECT_FALSE(recorder().pending_save);
  EXPECT_TRUE(control->shared->workout_holds_trainer);

  // The trainer comes back and its connection writes the owed release: the
  // rider's stop takes effect and the ride is parked for saving.
  trainer.released = true;
  tick();
  EXPECT_EQ(state(), WorkoutState::Stopped);
  EXPECT_EQ(snapshot()["release"], "written");
  EXPECT_EQ(snapshot()["busy"], false);
  ASSERT_TRUE(run_ride_tick(*runtime, wall_ms));
  EXPECT_TRUE(recorder().pending_save);
  EXPECT_FALSE(control->shared->workout_holds_trainer);
}

TEST_F(NativeControlTest, ShutdownReleasesBeforeDisconnectingAndNeverEndsTheRide) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  run(release_trainer_for_shutdown(control, env));
  EXPECT_EQ(state(), WorkoutState::Stopped);
  ASSERT_GE(trainer.events.size(), 3u);
  EXPECT_EQ(trainer.events[trainer.events.size() - 2], release_frame);
  EXPECT_EQ(trainer.events.back(), "disconnect");
  EXPECT_FALSE(recorder().pending_save);
  const auto refused = command(R"({"action":"stop"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
}

TEST_F(NativeControlTest, ShutdownWithASilentTrainerEndsAfterThreeReleaseAttempts) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  trainer.reply = FakeTrainer::Reply::silent;
  run(release_trainer_for_shutdown(control, env));
  EXPECT_EQ(state(), WorkoutState::ReleaseUnconfirmed);
  EXPECT_EQ(std::count(trainer.frames.begin(), trainer.frames.end(), release_frame), 3);
  EXPECT_EQ(trainer.events.back(), "disconnect");
}

TEST_F(NativeControlTest, ControlTaskTicksABusyEngineAndEndsWhenShuttingDown) {
  env = [&] {
    auto e = std::make_shared<ControlEnv>(*env);
    e->monotonic_now = [] { return std::chrono::steady_clock::now(); };
    return e;
  }();
  pedal(90);  // the wall clock stands still, so the readings stay fresh
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  support::TaskHandle task = spawn_native_tick(io.get_executor(), control, env);
  io.restart();
  io.run_for(2s);
  EXPECT_EQ(trainer.frames.size(), 1u);
  EXPECT_EQ(state(), WorkoutState::Running);
  run(release_trainer_for_shutdown(control, env));
  run(task.abort_and_wait());
  EXPECT_EQ(trainer.frames.back(), release_frame);
}

TEST_F(NativeControlTest, GetDocumentsShowTheSnapshotAndTheCatalog) {
  auto& shared = *runtime;
  shared.state.selected_workout_id = "endurance-45";
  const auto list = workouts_document(shared);
  EXPECT_EQ(list["activeWorkoutId"], "endurance-45");
  EXPECT_EQ(list["workouts"].size(), 8u);
  EXPECT_EQ(list["workouts"][1]["id"], "recovery-30");
  EXPECT_EQ(workout_document(shared).text(),
            compact_json(workout_snapshot_json(native_workout::idle_workout_snapshot("jietaisi"))));
}

// A disk that holds the parked ride's record until the test lets it go, or
// refuses it while `refused` is set.
struct HeldRideRecord {
  static inline HeldCall gate;
  static inline std::atomic<bool> refused = false;

  static int open(const char* path, int flags, mode_t mode) {
    if (std::string_view(path).find(recorder::pending_ride_file_name) != std::string_view::npos) {
      if (refused) {
        errno = ENOSPC;
        return -1;
      }
      gate.hold_if_armed();
    }
    return ::open(path, flags, mode);
  }
  static const FileCalls& calls() {
    static const FileCalls held = [] {
      FileCalls c = system_file_calls();
      c.open = &HeldRideRecord::open;
      return c;
    }();
    return held;
  }
};

// The rider's stop answers once its ride is parked: the parked ride's record
// is on the disk by then, so a crash or a quit right after the answer leaves
// the ride to be offered again. The park's disk work holds no control lock:
// the trainer's control task goes on meanwhile.
TEST_F(NativeControlTest, TheRidersStopAnswersOnceItsRideIsParked) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  ASSERT_EQ(snapshot()["state"], "running");
  recorder().calls = &HeldRideRecord::calls();
  HeldRideRecord::gate.arm();
  auto stopping = std::async(std::launch::async, [this] { return command(R"({"action":"stop"})"); });
  ASSERT_TRUE(eventually([&] { return HeldRideRecord::gate.entered() || ready(stopping); }));
  EXPECT_FALSE(ready(stopping)) << "the stop answered before its ride was parked";
  if (!ready(stopping)) {
    // The stop's thread runs the event loop meanwhile.
    auto period = boost::asio::co_spawn(io, native_control_period(*control, *env), boost::asio::use_future);
    EXPECT_TRUE(eventually([&] { return ready(period); })) << "the park held the control lock";
  }
  HeldRideRecord::gate.release();
  const auto stopped = stopping.get();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ((*stopped)["workout"]["state"], "stopped");
  EXPECT_EQ(trainer.frames.back(), release_frame);
  EXPECT_TRUE(recorder().pending_save);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "pending-ride.json"));
  EXPECT_FALSE(runtime->state.ride_end_owed);
  // A new start waits for the ride to be saved or discarded.
  EXPECT_EQ(command(R"({"action":"start","mode":"erg"})").error().message, "路线已变化或训练正在进行。");
  recorder().calls = &system_file_calls();
}

// A park that the disk refuses, or still holds at the stop's bound, is told
// and the ride stays open; it is parked once the disk takes its record: by
// the stop that the rider sends again, or by the park still under way.
TEST_F(NativeControlTest, AStopWhoseParkFailsOrOutlastsItsBoundSaysSo) {
  struct Case {
    const char* name;
    bool refused;  // else held past the bound
    std::uint16_t status;
    std::string_view message;
  };
  for (const Case& c : {Case{"refused", true, 500, "本地文件无法读取或保存。"},
                        Case{"held past the bound", false, 503, "正在写入骑行记录文件，请稍后再试。"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(create_ride_session(runtime->state));
    ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
    for (int i = 0; i < 8 && snapshot()["state"] != "running"; ++i) tick(90);
    ASSERT_EQ(snapshot()["state"], "running");
    recorder().calls = &HeldRideRecord::calls();
    HeldRideRecord::refused = c.refused;
    if (!c.refused) {
      HeldRideRecord::gate.arm();
      env->park_limit = 50ms;
    }
    const auto stopped = command(R"({"action":"stop"})");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().status, c.status);
    EXPECT_EQ(stopped.error().message, c.message);
    EXPECT_EQ(snapshot()["state"], "stopped");
    HeldRideRecord::refused = false;
    if (c.refused) {
      EXPECT_TRUE(recorder().armed);
      ASSERT_TRUE(command(R"({"action":"stop"})"));
    } else {
      HeldRideRecord::gate.release();
    }
    EXPECT_TRUE(eventually([&] { return lock_ride_runtime(*runtime)->recorder.pending_save; }));
    env->park_limit = ride_files_wait_limit;
    recorder().calls = &system_file_calls();
  }
}

TEST_F(NativeControlTest, SlopeStartAtTheEndOfARouteIsRefusedButErgIsNot) {
  auto& rec = runtime->state.recorder;
  rec.total_distance_km = 10.0;  // the whole route ridden, no repeat
  EXPECT_EQ(remaining_ride_km(runtime->state), 0.0);
  const auto slope = command(R"({"action":"start","mode":"slope"})");
  ASSERT_FALSE(slope);
  EXPECT_EQ(slope.error().status, 422);
  const auto erg = command(R"({"action":"start","mode":"erg"})");
  ASSERT_TRUE(erg);
  EXPECT_TRUE(rec.repeat_route);
  EXPECT_EQ(remaining_ride_km(runtime->state), std::numeric_limits<double>::infinity());
  rec.end_distance_km = 12.5;
  EXPECT_EQ(remaining_ride_km(runtime->state), 2.5);
}

// Readings gone stale stop the workout, each way with its own reason: the
// trainer falls silent while the ticks run, or the program itself stalls past
// the readings' freshness (a suspended computer); neither ends the ride.
TEST_F(NativeControlTest, WorkoutStoppedByAFaultDoesNotEndTheRide) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  // The trainer goes silent: no fresh readings while the ticks go on.
  for (int i = 0; i < 40 && snapshot()["state"] == "running"; ++i) tick_without_readings(200ms);
  EXPECT_EQ(snapshot()["endReason"], "trainer-lost");
  EXPECT_EQ(snapshot()["detail"], "骑行台数据中断");
  EXPECT_EQ(snapshot()["state"], "stopped");
  EXPECT_FALSE(runtime->state.recorder.pending_save);
  EXPECT_TRUE(runtime->state.recorder.armed);

  // Again, and this time the program does not run for 10 s.
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && snapshot()["state"] != "running"; ++i) tick(90);
  ASSERT_EQ(snapshot()["state"], "running");
  tick_without_readings(10'000ms);
  EXPECT_EQ(snapshot()["endReason"], "program-stalled");
  EXPECT_EQ(snapshot()["stalledSeconds"], 10);
  EXPECT_EQ(snapshot()["state"], "stopped");
  EXPECT_FALSE(runtime->state.recorder.pending_save);
  EXPECT_TRUE(runtime->state.recorder.armed);
}

// The trainer's packets go on arriving while the tick waits for the ride's
// lock, after it read its clock: stamped a millisecond after that clock, they
// are fresh, and the workout rides on.
TEST_F(NativeControlTest, ReadingsStampedAfterTheTickReadItsClockAreFresh) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && state() != WorkoutState::Running; ++i) tick(90);
  ASSERT_EQ(state(), WorkoutState::Running);
  for (int i = 0; i < 30; ++i) {
    clock += 200ms;
    wall_ms += 200;
    pedal(90);
    auto& s = runtime->state.sensors;
    s.trainer_power_ms = s.trainer_cadence_ms = s.trainer_speed_ms = wall_ms + 1;
    run(native_control_period(*control, *env));
  }
  EXPECT_EQ(snapshot()["state"], "running");
  EXPECT_EQ(snapshot()["endReason"], nullptr);
}

// The rider's stop sent just before the program froze meets a workout that
// the stall stopped first: the stop still ends the ride the rider ended, and
// the workout keeps the end it had.
TEST_F(NativeControlTest, ARiderStopEndsTheRideOfAWorkoutThatEndedByItself) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && snapshot()["state"] != "running"; ++i) tick(90);
  ASSERT_EQ(snapshot()["state"], "running");
  tick_without_readings(10'000ms);
  ASSERT_EQ(snapshot()["state"], "stopped");
  ASSERT_TRUE(recorder().armed);

  const auto stopped = command(R"({"action":"stop"})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["workout"]["endReason"], "program-stalled");
  ASSERT_TRUE(run_ride_tick(*runtime, wall_ms));
  EXPECT_TRUE(recorder().pending_save);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "pending-ride.json"));

  // A late stop of that workout leaves the next ride alone.
  ASSERT_TRUE(create_ride_session(runtime->state));
  (void)arm_ride(runtime->state);
  ASSERT_TRUE(command(R"({"action":"stop"})"));
  EXPECT_TRUE(recorder().armed);
  EXPECT_FALSE(recorder().pending_save);
}

// A disk that holds one write of the session CSV until the test lets it go.
struct HeldCsvWrite {
  static inline HeldCall gate;
  static inline int fd = -1;

  static ssize_t write(int file, const void* data, size_t size) {
    if (file == fd) gate.hold_if_armed();
    return ::write(file, data, size);
  }
  static const FileCalls& calls() {
    static const FileCalls held = [] {
      FileCalls c = system_file_calls();
      c.write = &HeldCsvWrite::write;
      return c;
    }();
    return held;
  }
};

// While the disk holds a ride row, the trainer is still driven and the live
// state still served; a finish asked for meanwhile closes the files only after
// that row, which lands after the one before it.
TEST_F(NativeControlTest, ControlAndLiveStateGoOnWhileTheDiskHoldsARideRow) {
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  ASSERT_EQ(snapshot()["state"], "running");
  const std::int64_t first_row_ms = wall_ms;
  ASSERT_TRUE(run_ride_tick(*runtime, first_row_ms));  // opens the files
  {
    auto ride = lock_ride_runtime(*runtime);
    HeldCsvWrite::fd = ride->recorder.csv->file.get();
    HeldCsvWrite::gate.arm();
    ride->recorder.calls = &HeldCsvWrite::calls();
  }
  const std::int64_t second_row_ms = first_row_ms + 1000;
  std::expected<void, std::error_code> second_row;
  std::thread ride_tick([&] { second_row = run_ride_tick(*runtime, second_row_ms); });
  HeldCsvWrite::gate.wait_until_entered();

  // The command runs a control tick, which writes the next stage's target.
  const std::size_t frames_before = trainer.frames.size();
  const auto skipped = command(R"({"action":"skip"})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(trainer.frames.size(), frames_before + 1);
  for (int i = 0; i < 3; ++i) tick(90);
  EXPECT_EQ(snapshot()["target"], 110);

  AppContext context;
  context.ride_runtime = runtime;
  context.strava =
      strava::load_strava_service({.data_dir = dir.path()}, {}, {io.get_executor(), io.get_executor()})
          .value();
  std::string live;
  handlers::live_state_json(live, context, false);
  EXPECT_EQ(nlohmann::json::parse(live)["workout"]["target"], 110);

  std::expected<bool, std::error_code> parked;
  std::thread finish([&] {
    auto ride = lock_ride_files(*runtime).value();
    parked = recorder::finish_recording(ride->recorder, ride->active_route_id);
  });
  HeldCsvWrite::gate.release();
  ride_tick.join();
  finish.join();
  HeldCsvWrite::fd = -1;
  ASSERT_TRUE(second_row);
  ASSERT_EQ(parked, true);
  EXPECT_FALSE(recorder().csv);  // closed after the last row, not given back after it
  EXPECT_FALSE(recorder().files_lent);
  const auto rows = recorder::read_ride_csv(recorder::session_path(recorder(), "csv"), "jietaisi");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0].timestamp_ms, first_row_ms);
  EXPECT_EQ(rows->rows[1].timestamp_ms, second_row_ms);
  context.strava.reset();
}

// The first ride start after a crash, on a disk that stalls: the start
// leaves the marker of the ride the crash left to a disk thread, so it
// answers, and so does every live poll, while the disk holds that marker's
// removal; the marker goes once the disk takes the removal.
TEST_F(NativeControlTest, TheFirstStartAfterACrashKeepsLivePollsAnsweredWhileTheDiskStalls) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a file system";
  FreezableFileSystem file_system(dir.path());
  if (!file_system.mounted()) GTEST_SKIP() << "no loop device";
  AppContext context;
  context.ride_runtime = runtime;
  context.disk = disk.get_executor();
  context.strava =
      strava::load_strava_service({.data_dir = dir.path()}, {}, {io.get_executor(), io.get_executor()})
          .value();
  struct Case {
    const char* name;
    std::function<bool(NativeControlTest&, const AppContext&)> start;
  };
  const Case cases[] = {
      {"a workout start",
       [](NativeControlTest& t, const AppContext&) {
         return t.command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})").has_value();
       }},
      {"a recording start",
       [](NativeControlTest&, const AppContext& c) {
         return handlers::apply_state_command(c, handlers::start_recording_command,
                                              nlohmann::ordered_json::object())
             .has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path data = file_system.mount() / c.name;
    std::filesystem::create_directories(data);
    write_two_ride_rows(data / (std::string(parked_session) + ".csv"));
    const std::filesystem::path marker = data / recorder::ride_in_progress_file_name;
    ASSERT_TRUE(write_file_atomic(marker, parked_session));
    runtime->state.data_dir = data;
    start_first_session(runtime->state, wall_ms - 60'000);  // after the crash
    ASSERT_EQ(runtime->state.earlier_ride_marker, parked_session);

    ASSERT_TRUE(file_system.freeze());
    auto started = std::async(std::launch::async, [&] { return c.start(*this, context); });
    auto polled = std::async(std::launch::async, [&] {
      std::string live;
      handlers::live_state_json(live, context, false);
      return live;
    });
    const bool answered = eventually([&] { return ready(started) && ready(polled); });
    const bool removal_held = std::filesystem::exists(marker);
    file_system.thaw();
    EXPECT_TRUE(removal_held);
    EXPECT_TRUE(answered) << "the start held the ride lock while the disk held the marker's removal";
    EXPECT_TRUE(started.get());
    EXPECT_FALSE(polled.get().empty());
    EXPECT_TRUE(eventually([&] {
      return !std::filesystem::exists(marker) && !lock_ride_runtime(*runtime)->earlier_ride_marker;
    }));
  }
  context.strava.reset();
}

// A ride row whose write runs out of memory gives the ride's files back: the
// tick answers with that error, the trainer is still driven, and the rider's
// stop, which ends the ride and so waits for the files, answers.
TEST_F(NativeControlTest, ARideRowThatRanOutOfMemoryLeavesTheStopToEndTheRide) {
  struct OutOfMemoryWrites {
    static ssize_t write(int, const void*, size_t) { throw std::bad_alloc(); }
  };
  static const FileCalls out_of_memory = [] {
    FileCalls c = system_file_calls();
    c.write = &OutOfMemoryWrites::write;
    return c;
  }();
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
  ASSERT_EQ(snapshot()["state"], "running");
  ASSERT_TRUE(run_ride_tick(*runtime, wall_ms));  // opens the files
  recorder().calls = &out_of_memory;
  const auto failed = run_ride_tick(*runtime, wall_ms + 1000);
  recorder().calls = &system_file_calls();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::not_enough_memory);
  EXPECT_FALSE(recorder().files_lent);

  const std::size_t frames_before = trainer.frames.size();
  tick(90);
  const auto stopped = command(R"({"action":"stop"})");
  ASSERT_TRUE(stopped);
  EXPECT_GT(trainer.frames.size(), frames_before);
  EXPECT_EQ((*stopped)["workout"]["state"], "stopped");
  ASSERT_TRUE(run_ride_tick(*runtime, wall_ms));
  EXPECT_TRUE(recorder().pending_save);
}

// A ride being recorded whose next row the disk holds, the files lent to it.
class HeldRideRowTest : public NativeControlTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
    for (int i = 0; i < 8 && trainer.frames.empty(); ++i) tick(90);
    ASSERT_EQ(snapshot()["state"], "running");
    ASSERT_TRUE(run_ride_tick(*runtime, wall_ms));  // opens the files
    {
      auto ride = lock_ride_runtime(*runtime);
      HeldCsvWrite::fd = ride->recorder.csv->file.get();
      HeldCsvWrite::gate.arm();
      ride->recorder.calls = &HeldCsvWrite::calls();
    }
    held_row = std::thread([this, at = wall_ms + 1000] { held_row_written = run_ride_tick(*runtime, at); });
    HeldCsvWrite::gate.wait_until_entered();
  }
  void TearDown() override { let_the_row_go(); }

  void let_the_row_go() {
    HeldCsvWrite::gate.release();
    if (held_row.joinable()) held_row.join();
    HeldCsvWrite::fd = -1;
  }
  // Runs the loop until `done` holds.
  template <class Done>
  void run_until(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + hang_limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
  }
  std::size_t waiting_for_files() {
    std::lock_guard lock(runtime->mutex);
    return runtime->waiting_for_files;
  }

  std::thread held_row;
  std::expected<void, std::error_code> held_row_written;
};

// A POST through the dispatcher with a JSON body.
http::HttpRequest api_post(std::string target, std::string body) {
  return http::HttpRequest{.method = "POST",
                           .target = std::move(target),
                           .headers = {{"host", "127.0.0.1:8765"}},
                           .peer = boost::asio::ip::make_address("127.0.0.1"),
                           .read_body = [body = std::move(body)](std::size_t)
                               -> awaitable<std::expected<std::string, http::BodyError>> { co_return body; }};
}

// Recording commands that wait for the files a row holds wait holding no lock
// and no thread: the rider's stop, under the control lock those commands take
// too, releases the trainer meanwhile, and a profile save, which needs none of
// the ride's files, finds a thread of the two-thread pool free and answers.
// Once the row lands every command goes through, and the stop, which waited
// for its ride to be parked, answers too.
TEST_F(HeldRideRowTest, CommandsWaitingForTheFilesHoldNothingElseBack) {
  boost::asio::thread_pool pool(2);
  AppContext context;
  wire(context, pool.get_executor());
  using Reply = std::expected<http::HttpResponse, http::ApiError>;
  std::deque<http::HttpRequest> requests;
  const auto dispatch = [&](std::string target, std::string body) {
    http::HttpRequest& request = requests.emplace_back(api_post(std::move(target), std::move(body)));
    return boost::asio::co_spawn(io, handlers::dispatch_api_request(request, context),
                                 boost::asio::use_future);
  };
  const auto none_ready = [](const std::vector<std::future<Reply>>& answers) {
    return std::none_of(answers.begin(), answers.end(), [](const auto& answer) { return ready(answer); });
  };

  std::vector<std::future<Reply>> ended;
  for (int i = 0; i < 8; ++i) {
    ended.push_back(dispatch("/api/recording/end", R"({"sessionId":")" + recorder().session_id + R"("})"));
  }
  run_until([&] { return waiting_for_files() > 0 || !none_ready(ended); });
  ASSERT_EQ(waiting_for_files(), 1u);  // one wait on the pool, for all of them

  const nlohmann::ordered_json stop = parse_json_strict(R"({"action":"stop"})").value();
  auto stopped =
      boost::asio::co_spawn(io, apply_workout_request(control, env, stop), boost::asio::use_future);
  run_until([&] { return trainer.frames.back() == release_frame || ready(stopped); });
  EXPECT_EQ(trainer.frames.back(), release_frame) << "the stop waited for the commands' wait";
  EXPECT_TRUE(none_ready(ended));

  auto saved = dispatch("/api/profile", R"({"ftp":260})");
  run_until([&] { return ready(saved); });
  ASSERT_TRUE(ready(saved));
  EXPECT_TRUE(none_ready(ended));
  const Reply profile_reply = saved.get();
  ASSERT_TRUE(profile_reply);
  EXPECT_EQ(profile_reply->status, 200);

  let_the_row_go();
  for (auto& answer : ended) {
    run_until([&] { return ready(answer); });
    const Reply end_reply = answer.get();
    ASSERT_TRUE(end_reply) << end_reply.error().message;
    EXPECT_EQ(nlohmann::json::parse(end_reply->body.view())["state"], "pending_save");
  }
  run_until([&] { return ready(stopped); });
  const auto stop_reply = stopped.get();
  ASSERT_TRUE(stop_reply) << stop_reply.error().message;
  EXPECT_EQ((*stop_reply)["workout"]["state"], "stopped");
  ASSERT_TRUE(held_row_written);
  EXPECT_EQ(recorder().csv_row_count, 2u);  // the held row landed before the files closed
}

// While profile.json cannot be read, a command that needs none of it never
// reads it again: with a read of it held up by a slow disk (the data files'
// timer, say, holds the file), every adjustment and the stop answer, and the
// file made readable meanwhile stays unread until a start reads it.
TEST_F(NativeControlTest, OnlyAStartOrASwitchToErgReadsAnUnreadableProfileAgain) {
  using Reply = std::expected<http::HttpResponse, http::ApiError>;
  boost::asio::thread_pool pool(2);
  AppContext context;
  wire(context, pool.get_executor());
  const handlers::ApiRoute* route =
      handlers::find_route(handlers::Stage::dispatcher, "POST", "/api/workout/command", true);
  ASSERT_TRUE(route && route->handler);
  std::deque<http::HttpRequest> requests;
  std::deque<handlers::RouteCall> calls;
  const auto answered = [&](std::future<Reply>& answer) {
    const auto deadline = std::chrono::steady_clock::now() + hang_limit;
    while (!ready(answer) && std::chrono::steady_clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return ready(answer);
  };
  const auto post = [&](std::string_view body) {
    http::HttpRequest& request = requests.emplace_back(api_post("/api/workout/command", std::string(body)));
    handlers::RouteCall& call = calls.emplace_back(handlers::RouteCall{.request = request,
                                                                       .context = context,
                                                                       .path = "/api/workout/command",
                                                                       .json = *parse_json_strict(body)});
    auto answer = boost::asio::co_spawn(io, route->handler(call), boost::asio::use_future);
    answered(answer);
    return answer;
  };
  const auto profile = dir.path() / "profile.json";
  const auto make_unreadable_for_a_while = [&] {
    handlers::apply_rider_profile(
        runtime->state, with_read_refused(profile, [&] { return handlers::load_rider_profile(dir.path()); }));
  };
  ASSERT_TRUE(write_file_atomic(profile, R"({"ftp": 150.0})"));
  ASSERT_TRUE(command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})"));
  for (int i = 0; i < 8 && state() != WorkoutState::Running; ++i) tick(90);
  ASSERT_EQ(state(), WorkoutState::Running);
  make_unreadable_for_a_while();
  ASSERT_TRUE(runtime->state.profile_unread);

  std::vector<std::pair<std::string_view, std::future<Reply>>> answers;
  {
    const std::lock_guard reading(runtime->profile_file);
    for (const std::string_view body :
         {R"({"action":"skip"})", R"({"action":"bias","delta_pct":5})", R"({"action":"extend","seconds":60})",
          R"({"action":"switch_mode","mode":"slope"})", R"({"action":"stop"})"}) {
      answers.emplace_back(body, post(body));
      const bool answered_meanwhile = ready(answers.back().second);
      EXPECT_TRUE(answered_meanwhile) << body << " waited for the profile's read";
      if (!answered_meanwhile) break;
    }
  }
  for (auto& [body, answer] : answers) {
    ASSERT_TRUE(answered(answer)) << body;
    const Reply reply = answer.get();
    ASSERT_TRUE(reply) << body << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 200) << body;
  }
  EXPECT_TRUE(runtime->state.profile_unread);
  EXPECT_EQ(snapshot()["state"], "stopped");

  ASSERT_TRUE(run_ride_tick(*runtime, wall_ms));
  ASSERT_TRUE(create_ride_session(runtime->state));
  auto started = post(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  ASSERT_TRUE(ready(started));
  const Reply start_reply = started.get();
  ASSERT_TRUE(start_reply) << start_reply.error().message;
  EXPECT_FALSE(runtime->state.profile_unread);
  EXPECT_EQ(Json::parse(start_reply->body.view())["workout"]["plannedTarget"],
            68);  // 45 % of the file's 150 W

  // So does a switch to ERG, which a switch to slope does not.
  for (int i = 0; i < 8 && state() != WorkoutState::Running; ++i) tick(90);
  ASSERT_EQ(state(), WorkoutState::Running);
  ASSERT_TRUE(write_file_atomic(profile, R"({"ftp": 180.0})"));
  make_unreadable_for_a_while();
  auto sloped = post(R"({"action":"switch_mode","mode":"slope"})");
  ASSERT_TRUE(ready(sloped));
  ASSERT_TRUE(sloped.get());
  EXPECT_TRUE(runtime->state.profile_unread);
  auto switched = post(R"({"action":"switch_mode","mode":"erg"})");
  ASSERT_TRUE(ready(switched));
  const Reply erg = switched.get();
  ASSERT_TRUE(erg) << erg.error().message;
  EXPECT_FALSE(runtime->state.profile_unread);
  EXPECT_EQ(Json::parse(erg->body.view())["workout"]["plannedTarget"], 81);  // 45 % of 180 W
}

// The rider's stop while the disk holds a ride row releases the trainer at
// once and answers once the row is back and the ride parked: the ride's end
// closes its files. Meanwhile the ride counts as over, and no workout starts
// in it.
TEST_F(HeldRideRowTest, AStopParksTheRideOnceTheFilesAreBack) {
  const nlohmann::ordered_json stop = parse_json_strict(R"({"action":"stop"})").value();
  auto stopped =
      boost::asio::co_spawn(io, apply_workout_request(control, env, stop), boost::asio::use_future);
  run_until([&] { return snapshot()["state"] == "stopped" || ready(stopped); });
  EXPECT_EQ(trainer.frames.back(), release_frame);
  EXPECT_FALSE(ready(stopped)) << "the stop answered before its ride was parked";
  EXPECT_TRUE(recorder().armed);
  const nlohmann::ordered_json start = parse_json_strict(R"({"action":"start","mode":"erg"})").value();
  auto restarted =
      boost::asio::co_spawn(io, apply_workout_request(control, env, start), boost::asio::use_future);
  run_until([&] { return ready(restarted); });
  const auto refused = restarted.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "路线已变化或训练正在进行。");

  let_the_row_go();
  run_until([&] { return ready(stopped); });
  ASSERT_TRUE(stopped.get());
  ASSERT_TRUE(held_row_written);
  EXPECT_TRUE(recorder().pending_save);
  EXPECT_EQ(recorder().csv_row_count, 2u);  // no row after the stop
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "pending-ride.json"));
}

TEST(TrainerLiveReadings, SpeedCountsUpToTheValueFreshnessLimitAndNotPast) {
  constexpr std::int64_t received = 1'700'000'000'000;
  sensors::SensorState state;
  state.trainer_speed = 31.5;
  state.trainer_speed_ms = received;
  const auto limit = static_cast<std::int64_t>(sensors::value_fresh_ms);
  EXPECT_EQ(trainer_live_readings(state, received + limit).speed_kmh, 31.5);
  EXPECT_EQ(trainer_live_readings(state, received + limit + 1).speed_kmh, std::nullopt);
  EXPECT_EQ(trainer_live_readings(state, received - 1).speed_kmh, 31.5);  // came after the clock was read
}

}  // namespace
}  // namespace torvi::app::native
