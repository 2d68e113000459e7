// Trainer control against the simulated Bluetooth backend: a real bridge, a
// real slot connection task and a simulated FE-C trainer, on the manual
// Bluetooth clock.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "app/app/native/native_control.hpp"
#include "app/app/native/trainer_control.hpp"
#include "app/app/native/workout_command.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/native_workout/workout_engine.hpp"
#include "app/support/files.hpp"
#include "tests/native_ble/sim_rig.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/held_call.hpp"
#include "tests/support/steady_route.hpp"

namespace torvi::app::native {
namespace {

using namespace std::chrono_literals;
using native_ble::BleClock;
using native_ble::testing::SimRig;
using native_workout::WorkoutState;
using Json = nlohmann::json;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ' ';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

const std::string release_frame = "A4 09 4F 05 30 FF FF FF FF FF FF 00 D7";

class SimTrainerControl : public ::testing::Test {
 public:
  SimTrainerControl() {
    trainer = rig.add_device("kickr", native_ble::PeripheralProperties{.local_name = "KICKR"},
                             native_ble::sim::trainer_characteristics({.write = true}));
    auto shared = std::make_shared<SharedRideRuntime>();
    auto& state = shared->state;
    state.data_dir = rig.dir.path();
    state.routes.emplace("jietaisi", steady_route("jietaisi", 0.0));
    state.routes.emplace("climb", steady_route("climb", 4.0));
    state.default_route_id = "jietaisi";
    state.active_route_id = "jietaisi";
    state.profile = RiderProfile{};
    start_first_session(state, wall_ms);
    runtime = shared;
    control = make_native_control(rig.bridge);
    auto e = std::make_shared<ControlEnv>();
    e->ride_runtime = shared;
    e->trainer = bridge_trainer_link(rig.bridge);
    e->monotonic_now = [] { return Instant(BleClock::now().time_since_epoch()); };
    e->wall_now_ms = [this] { return wall_ms; };
    e->blocking = blocking.get_executor();
    e->disk = disk_work.get_executor();
    env = e;
  }

  void connect_trainer() {
    auto started = rig.run(native_ble::connect_ble_slot(rig.bridge, sensors::Slot::trainer, "kickr"));
    ASSERT_TRUE(started);
    rig.run_for(100ms);
    ASSERT_TRUE(rig.bridge->connections.at(sensors::Slot::trainer).can_control->load());
  }

  Json command(const char* body) {
    auto parsed = nlohmann::ordered_json::parse(body);
    auto result = rig.run(apply_workout_request(control, env, parsed));
    EXPECT_TRUE(result) << body << ": " << (result ? "" : result.error().message);
    return result ? *result : Json();
  }

  // One period of the control task, with the trainer reporting `cadence`.
  void tick(double cadence = 90.0) {
    rig.run_for(200ms);
    wall_ms += 200;
    auto& s = runtime->state.sensors;
    s.trainer_power = 120.0;
    s.trainer_power_ms = wall_ms;
    s.trainer_cadence = cadence;
    s.trainer_cadence_ms = wall_ms;
    rig.run(native_control_period(*control, *env));
  }

  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& w : trainer->writes()) out.push_back(hex(w.value));
    return out;
  }
  WorkoutState state() const { return control->engine->state; }
  Json snapshot() const { return native_workout::workout_snapshot_json(*runtime->state.workout_snapshot); }
  bool ride_parked() const { return runtime->state.recorder.pending_save; }

  SimRig rig;
  boost::asio::thread_pool blocking{1};
  boost::asio::thread_pool disk_work{1};
  std::shared_ptr<native_ble::sim::SimPeripheral> trainer;
  std::shared_ptr<SharedRideRuntime> runtime;
  std::shared_ptr<NativeControl> control;
  std::shared_ptr<ControlEnv> env;
  std::int64_t wall_ms = 1'765'500'000'000;
};

TEST_F(SimTrainerControl, ErgTargetAndReleaseReachTheTrainerAsFecFrames) {
  connect_trainer();
  const Json started = command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  EXPECT_EQ(started["workout"]["state"], "pedaling");
  EXPECT_TRUE(rig.bridge->trainer_gate.workout_holds_trainer);
  EXPECT_TRUE(frames().empty());

  // 45 rpm for 1.2 s, then 35: no start.
  for (int i = 0; i < 6; ++i) tick(45);
  tick(35);
  EXPECT_TRUE(frames().empty());
  // 40 rpm held for 1.3 s (the seventh period after the first at 40 rpm):
  // the first target, 90 W, without soft start.
  for (int i = 0; i < 7; ++i) tick(40);
  EXPECT_TRUE(frames().empty());
  tick(40);
  ASSERT_EQ(frames().size(), 1u);
  EXPECT_EQ(frames()[0].substr(0, 35), "A4 09 4F 05 31 FF FF FF FF FF 68 01");
  EXPECT_EQ(state(), WorkoutState::Running);

  const Json stopped = command(R"({"action":"stop"})");
  EXPECT_EQ(frames().back(), release_frame);
  EXPECT_EQ(stopped["workout"]["state"], "stopped");
  ASSERT_TRUE(run_ride_tick(*runtime, wall_ms));
  EXPECT_TRUE(ride_parked());
  EXPECT_FALSE(rig.bridge->trainer_gate.workout_holds_trainer);
}

TEST_F(SimTrainerControl, SlopeGradesReachTheTrainerOnePointAtATime) {
  runtime->state.active_route_id = "climb";  // 4 % all the way
  runtime->state.workout_snapshot = native_workout::idle_workout_snapshot("climb");
  runtime->state.profile.slope_difficulty_pct = 50;  // a 4 % road is ridden as 2 %
  connect_trainer();
  command(R"({"action":"start","mode":"slope"})");
  for (int i = 0; i < 40; ++i) tick(85);
  std::vector<double> grades;
  for (const auto& w : trainer->writes()) {
    ASSERT_EQ(w.value.size(), 13u);
    ASSERT_EQ(w.value[4], 0x33);  // track resistance page
    grades.push_back((w.value[9] | (w.value[10] << 8)) / 100.0 - 200.0);
  }
  ASSERT_GE(grades.size(), 4u);
  EXPECT_EQ(grades[0], 0.0);
  EXPECT_EQ(grades[1], 1.0);
  EXPECT_EQ(grades[2], 2.0);
  // Then 2 % again every 2 s: 40 periods are 8 s.
  EXPECT_EQ(std::count(grades.begin(), grades.end(), 2.0), static_cast<long>(grades.size()) - 2);
  EXPECT_LE(grades.size(), 6u);
  EXPECT_EQ(native_workout::workout_snapshot_json(*runtime->state.workout_snapshot)["appliedGradePct"], 2.0);
}

TEST_F(SimTrainerControl, ALostTrainerIsReleasedFirstWhenItComesBack) {
  connect_trainer();
  command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  for (int i = 0; i < 8 && frames().empty(); ++i) tick(90);
  ASSERT_EQ(state(), WorkoutState::Running);

  trainer->answering = false;
  trainer->drop();
  rig.run_for(100ms);
  for (int i = 0; i < 30 && state() != WorkoutState::ReleaseUnconfirmed; ++i) tick(90);
  ASSERT_EQ(state(), WorkoutState::ReleaseUnconfirmed);
  EXPECT_EQ(native_workout::workout_snapshot_json(*runtime->state.workout_snapshot)["release"],
            "unconfirmed");
  // Its readings were still fresh: the link told the loss, never a refusal.
  EXPECT_EQ(snapshot()["endReason"], "trainer-lost");
  EXPECT_TRUE(rig.bridge->trainer_gate.workout_holds_trainer);

  // The rider's stop tries three more times and gives nothing up.
  command(R"({"action":"stop"})");
  for (int i = 0; i < 3; ++i) tick(90);
  ASSERT_EQ(state(), WorkoutState::ReleaseUnconfirmed);
  EXPECT_FALSE(ride_parked());

  // Back again: the release is written first, and the stop takes effect.
  const std::size_t before = frames().size();
  trainer->answering = true;
  for (int i = 0; i < 200 && state() == WorkoutState::ReleaseUnconfirmed; ++i) tick(90);
  EXPECT_EQ(state(), WorkoutState::Stopped);
  ASSERT_EQ(frames().size(), before + 1);
  EXPECT_EQ(frames().back(), release_frame);
  EXPECT_EQ(native_workout::workout_snapshot_json(*runtime->state.workout_snapshot)["release"], "written");
  ASSERT_TRUE(run_ride_tick(*runtime, wall_ms));
  EXPECT_TRUE(ride_parked());
  EXPECT_FALSE(rig.bridge->trainer_gate.workout_holds_trainer);
}

TEST_F(SimTrainerControl, ShutdownReleasesTheTrainerBeforeTheSlotsDisconnect) {
  connect_trainer();
  command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  for (int i = 0; i < 8 && frames().empty(); ++i) tick(90);
  ASSERT_EQ(state(), WorkoutState::Running);
  const int disconnects = trainer->disconnect_calls();
  rig.run(release_trainer_for_shutdown(control, env));
  EXPECT_EQ(frames().back(), release_frame);
  EXPECT_EQ(state(), WorkoutState::Stopped);
  EXPECT_GT(trainer->disconnect_calls(), disconnects);
  EXPECT_TRUE(rig.bridge->connections.empty());
  EXPECT_FALSE(ride_parked());
  EXPECT_TRUE(rig.bridge->trainer_gate.shutting_down);
}

// The state a workout is in when the program exits cleanly.
enum class ExitDuring { running, paused, resumed };

class ExitDuringAWorkout : public SimTrainerControl, public ::testing::WithParamInterface<ExitDuring> {};

// A clean exit releases the trainer and leaves no hold marker, whatever the
// workout was doing: the next start neither warns of a trainer left under
// control nor writes it a needless release.
TEST_P(ExitDuringAWorkout, LeavesNoHoldMarker) {
  const auto marker = rig.dir.path() / native_ble::trainer_hold_marker_name;
  connect_trainer();
  command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  for (int i = 0; i < 8 && state() != WorkoutState::Running; ++i) tick(90);
  ASSERT_EQ(state(), WorkoutState::Running);
  ASSERT_TRUE(std::filesystem::exists(marker));
  if (GetParam() != ExitDuring::running) {
    command(R"({"action":"pause"})");
    ASSERT_EQ(state(), WorkoutState::Paused);
    tick(90);
  }
  if (GetParam() == ExitDuring::resumed) {
    command(R"({"action":"resume"})");
    ASSERT_EQ(state(), WorkoutState::Pedaling);
  }
  rig.run(release_trainer_for_shutdown(control, env));
  rig.settle();
  EXPECT_EQ(frames().back(), release_frame);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(native_ble::TrainerHold(marker, rig.io.get_executor()).held());
}

INSTANTIATE_TEST_SUITE_P(States, ExitDuringAWorkout,
                         ::testing::Values(ExitDuring::running, ExitDuring::paused, ExitDuring::resumed),
                         [](const auto& info) {
                           switch (info.param) {
                             case ExitDuring::running:
                               return "Running";
                             case ExitDuring::paused:
                               return "Paused";
                             case ExitDuring::resumed:
                               return "RightAfterAResume";
                           }
                           return "";
                         });

TEST_F(SimTrainerControl, ShutdownEndsWhenTheTrainerNoLongerAnswers) {
  connect_trainer();
  command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  for (int i = 0; i < 8 && frames().empty(); ++i) tick(90);
  trainer->write_latency = 1h;  // writes hang: the task's own 2 s deadline answers
  const auto before = BleClock::now();
  rig.run(release_trainer_for_shutdown(control, env));
  EXPECT_EQ(state(), WorkoutState::ReleaseUnconfirmed);
  EXPECT_LT(BleClock::now() - before, 12s);
  EXPECT_TRUE(rig.bridge->connections.empty());
}

TEST_F(SimTrainerControl, ContextWiringAnswersTheCommandRoute) {
  AppContext context;
  context.ride_runtime = runtime;
  context.bluetooth = rig.bridge;
  const TrainerControl wired = make_trainer_control(context);

  auto refused =
      rig.run(handle_workout_command(wired, nlohmann::ordered_json{{"action", "start"}, {"mode", "erg"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().message, "请先连接支持控阻的骑行台。");

  connect_trainer();
  auto started =
      rig.run(handle_workout_command(wired, nlohmann::ordered_json{{"action", "start"}, {"mode", "erg"}}));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  const Json reply = Json::parse(started->body.view());
  EXPECT_EQ(reply["workout"]["state"], "pedaling");
  EXPECT_EQ(reply["workout"]["workoutId"], "recovery-30");
  EXPECT_TRUE(runtime->state.recorder.armed);
  EXPECT_TRUE(rig.bridge->trainer_gate.workout_holds_trainer);
}

// A disk that holds the first flush of the trainer's hold marker (its
// temporary file's) until the test lets it go, and counts the flushes done.
struct HeldMarkerFlush {
  static inline HeldCall gate;
  static inline std::atomic<int> flushed{0};

  static int full_sync(int fd) {
    gate.hold_if_armed();
    const int synced = system_file_calls().full_sync(fd);
    ++flushed;
    return synced;
  }
  static const FileCalls& calls() {
    static const FileCalls held = [] {
      FileCalls c = system_file_calls();
      c.full_sync = &HeldMarkerFlush::full_sync;
      return c;
    }();
    return held;
  }
};

// The trainer's hold marker written on a disk thread of its own, whose first
// flush the disk holds.
class HeldHoldMarker : public SimTrainerControl {
 protected:
  HeldHoldMarker() {
    rig.bridge->trainer_hold =
        std::make_shared<native_ble::TrainerHold>(marker, disk.get_executor(), HeldMarkerFlush::calls());
    env->trainer = bridge_trainer_link(rig.bridge);
    HeldMarkerFlush::flushed = 0;
    HeldMarkerFlush::gate.arm();
  }
  ~HeldHoldMarker() override {
    HeldMarkerFlush::gate.release();
    disk.join();
  }

  std::filesystem::path marker = rig.dir.path() / native_ble::trainer_hold_marker_name;
  boost::asio::thread_pool disk{1};
};

// No target reaches the trainer while the disk holds its hold marker: the
// workout stays arming and says why, and its first target goes out once the
// marker (its file and its folder) is on the disk.
TEST_F(HeldHoldMarker, TheFirstTargetWaitsUntilTheMarkerIsOnTheDisk) {
  connect_trainer();
  command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  for (int i = 0; i < 30; ++i) tick(90);  // 6 s, far past the steady pedalling that arms it
  HeldMarkerFlush::gate.wait_until_entered();
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(state(), WorkoutState::Arming);
  EXPECT_EQ(snapshot()["waitReason"], "hold-marker");
  EXPECT_EQ(snapshot()["detail"], "正在等待磁盘写入骑行台安全标记");

  HeldMarkerFlush::gate.release();
  ASSERT_TRUE(eventually([] { return HeldMarkerFlush::flushed >= 2; }));
  for (int i = 0; i < 10 && frames().empty(); ++i) tick(90);
  ASSERT_EQ(frames().size(), 1u);
  EXPECT_EQ(frames()[0].substr(0, 35), "A4 09 4F 05 31 FF FF FF FF FF 68 01");
  EXPECT_EQ(state(), WorkoutState::Running);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// Past the bound the start is refused, named with the data folder, and the
// trainer saw nothing; the marker the disk takes later goes again.
TEST_F(HeldHoldMarker, AStartIsRefusedWhenTheDiskHoldsTheMarkerPastTheBound) {
  connect_trainer();
  command(R"({"action":"start","mode":"erg","workoutId":"recovery-30"})");
  for (int i = 0; i < 70 && state() != WorkoutState::Failed; ++i) tick(90);
  EXPECT_TRUE(frames().empty());
  ASSERT_EQ(state(), WorkoutState::Failed);
  EXPECT_EQ(snapshot()["endReason"], "hold-marker-unwritten");
  EXPECT_EQ(snapshot()["dataFolder"], rig.dir.path().string());
  EXPECT_FALSE(rig.bridge->trainer_gate.workout_holds_trainer);

  HeldMarkerFlush::gate.release();
  EXPECT_TRUE(eventually([&] { return HeldMarkerFlush::flushed >= 2 && !std::filesystem::exists(marker); }));
  EXPECT_TRUE(frames().empty());
}

}  // namespace
}  // namespace torvi::app::native
