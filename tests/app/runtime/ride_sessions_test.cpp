#include "app/app/runtime/ride_sessions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/app/runtime/ride_tick.hpp"
#include "tests/app/runtime/runtime_fixture.hpp"

namespace torvi::app {
namespace {

using RideSessionsTest = RuntimeTest;

TEST_F(RideSessionsTest, sessions_created_within_a_second_are_a_second_apart) {
  const std::string first = runtime_.recorder.session_id;
  EXPECT_EQ(first, "session-2023-11-15_06-12-20");
  ASSERT_TRUE(create_ride_session(runtime_, replay_t0 - 60000));
  EXPECT_EQ(runtime_.recorder.session_id, "session-2023-11-15_06-12-21");
  std::ofstream(dir_.path() / "session-2023-11-15_06-12-22.gpx") << "left over";
  ASSERT_TRUE(create_ride_session(runtime_, replay_t0 - 60000));
  EXPECT_EQ(runtime_.recorder.session_id, "session-2023-11-15_06-12-23");
  EXPECT_EQ(native_workout::workout_snapshot_json(*runtime_.workout_snapshot)["state"], "idle");
  EXPECT_EQ(native_workout::workout_snapshot_json(*runtime_.workout_snapshot)["routeId"], "strava-flat");
}

TEST_F(RideSessionsTest, a_new_session_saves_an_open_ride_but_not_a_parked_one) {
  recorder::arm_recording(runtime_.recorder);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        recorder::ingest_packet(runtime_.recorder, runtime_.sensors, trainer_packet(), replay_t0 + i * 1000));
    ASSERT_TRUE(ride_runtime_tick(runtime_, replay_t0 + i * 1000 + 10));
  }
  const std::string open_id = runtime_.recorder.session_id;
  runtime_.ble_dropouts = 3;
  runtime_.workout_session_id = open_id;
  ASSERT_TRUE(create_ride_session(runtime_, replay_t0));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / (open_id + ".gpx")));
  EXPECT_EQ(runtime_.ble_dropouts, 0u);
  EXPECT_EQ(runtime_.workout_session_id, std::nullopt);

  recorder::arm_recording(runtime_.recorder);
  ASSERT_TRUE(
      recorder::ingest_packet(runtime_.recorder, runtime_.sensors, trainer_packet(), replay_t0 + 5000));
  ASSERT_TRUE(ride_runtime_tick(runtime_, replay_t0 + 5010));
  ASSERT_TRUE(recorder::finish_recording(runtime_.recorder, "strava-flat"));
  const std::string parked_id = runtime_.recorder.session_id;
  ASSERT_TRUE(create_ride_session(runtime_, replay_t0));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / (parked_id + ".gpx")));
}

TEST_F(RideSessionsTest, track_workout_state_reports_the_end_once_in_its_session) {
  using native_workout::WorkoutState;
  auto snapshot = [](WorkoutState state, const char* route = "strava-flat") {
    native_workout::WorkoutSnapshot s;
    s.state = state;
    s.route_id = route;
    return s;
  };
  EXPECT_FALSE(track_workout_state(runtime_, snapshot(WorkoutState::Running, "jietaisi")));  // another route
  EXPECT_EQ(native_workout::workout_snapshot_json(*runtime_.workout_snapshot)["state"], "idle");
  EXPECT_FALSE(track_workout_state(runtime_, snapshot(WorkoutState::Pedaling)));
  EXPECT_EQ(runtime_.workout_session_id, runtime_.recorder.session_id);
  EXPECT_FALSE(track_workout_state(runtime_, snapshot(WorkoutState::Running)));
  EXPECT_FALSE(track_workout_state(runtime_, snapshot(WorkoutState::Releasing)));
  EXPECT_TRUE(track_workout_state(runtime_, snapshot(WorkoutState::Stopped)));
  EXPECT_FALSE(track_workout_state(runtime_, snapshot(WorkoutState::Stopped)));

  // A workout that began before a new session never ends the new ride.
  EXPECT_FALSE(track_workout_state(runtime_, snapshot(WorkoutState::Pedaling)));
  ASSERT_TRUE(create_ride_session(runtime_, replay_t0));
  runtime_.workout_snapshot = snapshot(WorkoutState::Running);
  EXPECT_FALSE(track_workout_state(runtime_, snapshot(WorkoutState::Stopped)));
}

TEST_F(RideSessionsTest, status_events_count_dropouts_and_mark_the_trainer) {
  SharedRideRuntime shared;
  shared.state = std::move(runtime_);
  auto status = [](sensors::Slot slot, sensors::SlotState state) {
    return sensors::SlotStatus{.slot = slot,
                               .device_name = "x",
                               .state = state,
                               .detail = "",
                               .can_control = true,
                               .received_at_ms = replay_t0};
  };
  using sensors::Slot;
  using sensors::SlotState;
  ingest_ble_event(std::nullopt, shared, status(Slot::heart, SlotState::searching));
  EXPECT_EQ(shared.state.ble_dropouts, 0u);  // nothing recorded: no dropout
  recorder::arm_recording(shared.state.recorder);
  ingest_ble_event(std::nullopt, shared, status(Slot::heart, SlotState::searching));
  ingest_ble_event(std::nullopt, shared, status(Slot::power, SlotState::searching));
  EXPECT_EQ(shared.state.ble_dropouts, 2u);
  ingest_ble_event(std::nullopt, shared, status(Slot::heart, SlotState::ready));
  EXPECT_EQ(shared.state.trainer_protocol, std::nullopt);
  ingest_ble_event(std::nullopt, shared, status(Slot::trainer, SlotState::ready));
  EXPECT_EQ(shared.state.trainer_protocol, telemetry::TrainerProtocol::fe_c);
  ingest_ble_event(std::nullopt, shared, trainer_ble_packet(replay_t0));
  EXPECT_EQ(shared.state.recorder.packet_count, 1u);
}

TEST_F(RideSessionsTest, status_uses_replayed_time) {
  runtime_.replay_clock.emplace();
  runtime_.replay_clock->last_event_ms = replay_t0;
  ASSERT_TRUE(recorder::ingest_packet(runtime_.recorder, runtime_.sensors, trainer_packet(), replay_t0));
  recorder::arm_recording(runtime_.recorder);
  EXPECT_EQ(ride_status_json(runtime_, nullptr)["state"], "recording");
  runtime_.replay_clock.reset();
  EXPECT_EQ(ride_status_json(runtime_, nullptr)["state"], "idle");  // the wall clock is years later
}

TEST_F(RideSessionsTest, start_up_restores_the_parked_ride_and_its_route) {
  runtime_.active_route_id = "jietaisi";
  ASSERT_TRUE(
      write_file_atomic(dir_.path() / "pending-ride.json",
                        R"({"session_id":"session-2023-11-15_06-00-00","route":"strava-flat","started":null,)"
                        R"("packets":4,"repeat_route":false,"end_distance":null,"extra":1})"));
  start_first_session(runtime_, replay_t0);
  EXPECT_EQ(runtime_.recorder.session_id, "session-2023-11-15_06-00-00");
  EXPECT_EQ(runtime_.active_route_id, "strava-flat");
  EXPECT_EQ(ride_status_json(runtime_, nullptr)["state"], "pending_save");
  EXPECT_EQ(ride_status_json(runtime_, nullptr)["packetCount"], 4);

  ASSERT_TRUE(write_file_atomic(dir_.path() / "pending-ride.json",
                                R"({"session_id":"session-2023-11-15_06-00-00","route":"gone","packets":0,)"
                                R"("repeat_route":false})"));
  start_first_session(runtime_, replay_t0);
  EXPECT_EQ(runtime_.active_route_id, "jietaisi");

  ASSERT_TRUE(write_file_atomic(dir_.path() / "pending-ride.json", "{\"session_id\":\"nope\"}"));
  start_first_session(runtime_, replay_t0);
  EXPECT_FALSE(runtime_.recorder.pending_save);
  EXPECT_EQ(runtime_.recorder.session_id, "session-2023-11-15_06-13-20");
}

// Three seconds of a recorded ride in the current session.
void ride_three_seconds(RideRuntime& runtime, std::int64_t from_ms) {
  arm_ride(runtime);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        recorder::ingest_packet(runtime.recorder, runtime.sensors, trainer_packet(), from_ms + i * 1000));
    ASSERT_TRUE(ride_runtime_tick(runtime, from_ms + i * 1000 + 10));
  }
}

TEST_F(RideSessionsTest, a_ride_left_open_is_told_after_a_restart_until_the_next_ride_starts) {
  ride_three_seconds(runtime_, replay_t0);
  const std::string open_id = runtime_.recorder.session_id;
  // The program dies mid-ride; the next run finds the ride through its marker.
  RideRuntime next;
  next.data_dir = runtime_.data_dir;
  next.routes = runtime_.routes;
  next.default_route_id = "jietaisi";
  next.active_route_id = "strava-flat";
  start_first_session(next, replay_t0 + 60000);
  ASSERT_TRUE(interrupted_ride_to_tell(next));
  EXPECT_EQ(interrupted_ride_to_tell(next)->session_id, open_id);
  EXPECT_FALSE(interrupted_ride_to_tell(next)->parked);
  EXPECT_EQ(interrupted_ride_to_tell(next)->active_seconds, 3u);
  EXPECT_EQ(interrupted_ride_to_tell(next)->started_ms, replay_t0 + 10);
  // A route change makes a new session but starts no ride; starting one ends the note.
  ASSERT_TRUE(create_ride_session(next, replay_t0 + 61000));
  EXPECT_TRUE(interrupted_ride_to_tell(next));
  ride_three_seconds(next, replay_t0 + 62000);
  EXPECT_FALSE(interrupted_ride_to_tell(next));

  // A ride that ended is parked: no marker names it, the parked ride is told instead.
  ASSERT_TRUE(recorder::finish_recording(next.recorder, "strava-flat"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / recorder::ride_in_progress_file_name));
  const std::string parked_id = next.recorder.session_id;
  start_first_session(runtime_, replay_t0 + 120000);
  ASSERT_TRUE(interrupted_ride_to_tell(runtime_));
  EXPECT_EQ(interrupted_ride_to_tell(runtime_)->session_id, parked_id);
  EXPECT_TRUE(interrupted_ride_to_tell(runtime_)->parked);
  EXPECT_EQ(interrupted_ride_to_tell(runtime_)->active_seconds, 3u);
  // Thrown away, it has nothing more to say.
  ASSERT_TRUE(recorder::discard_recording(runtime_.recorder));
  ASSERT_TRUE(create_ride_session(runtime_, replay_t0 + 121000));
  EXPECT_FALSE(interrupted_ride_to_tell(runtime_));

  // A marker naming no readable session tells nothing.
  ASSERT_TRUE(
      write_file_atomic(dir_.path() / recorder::ride_in_progress_file_name, "session-2023-11-15_05-00-00"));
  start_first_session(runtime_, replay_t0 + 180000);
  EXPECT_FALSE(interrupted_ride_to_tell(runtime_));
}

}  // namespace
}  // namespace torvi::app
