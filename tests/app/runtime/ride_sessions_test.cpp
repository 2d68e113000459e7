#include "app/app/runtime/ride_sessions.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/app/runtime/ride_tick.hpp"
#include "app/recorder/ride_csv.hpp"
#include "tests/app/runtime/runtime_fixture.hpp"
#include "tests/support/held_call.hpp"
#include "tests/support/read_refused.hpp"

namespace torvi::app {
namespace {

using RideSessionsTest = RuntimeTest;

// The one ride the start tells, none when it tells none (a failure when it tells more).
std::optional<recorder::InterruptedRide> told_ride(const RideRuntime& runtime) {
  auto told = interrupted_rides_to_tell(runtime);
  EXPECT_LE(told.size(), 1u);
  if (told.empty()) return std::nullopt;
  return told.front();
}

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
  const auto ingest = [&shared](const sensors::BleEvent& event) {
    if (auto write = ingest_ble_event(std::nullopt, shared, event)) write_raw_log(*write);
  };
  ingest(status(Slot::heart, SlotState::searching));
  EXPECT_EQ(shared.state.ble_dropouts, 0u);  // nothing recorded: no dropout
  recorder::arm_recording(shared.state.recorder);
  ingest(status(Slot::heart, SlotState::searching));
  ingest(status(Slot::power, SlotState::searching));
  EXPECT_EQ(shared.state.ble_dropouts, 2u);
  ingest(status(Slot::heart, SlotState::ready));
  EXPECT_EQ(shared.state.trainer_protocol, std::nullopt);
  ingest(status(Slot::trainer, SlotState::ready));
  EXPECT_EQ(shared.state.trainer_protocol, telemetry::TrainerProtocol::fe_c);
  ingest(trainer_ble_packet(replay_t0));
  EXPECT_EQ(shared.state.recorder.packet_count, 1u);
}

// A disk that holds the next opening of a session file until the test lets
// it go, and counts every call made on the session's files.
struct HeldSessionOpen {
  static inline HeldCall gate;
  static inline std::atomic<int> calls_made{0};

  static int open(const char* path, int flags, mode_t mode) {
    ++calls_made;
    gate.hold_if_armed();
    return ::open(path, flags, mode);
  }
  static ssize_t write(int fd, const void* data, size_t size) {
    ++calls_made;
    return ::write(fd, data, size);
  }
  static const FileCalls& calls() {
    static const FileCalls held = [] {
      FileCalls c = system_file_calls();
      c.open = &HeldSessionOpen::open;
      c.write = &HeldSessionOpen::write;
      return c;
    }();
    return held;
  }
};

// The Bluetooth event hook never touches the disk: the raw log's write a
// packet sets off (the files' opening, which marks the ride in progress, and
// a full buffer) comes back to run on another thread. While the disk holds
// it, packets are still taken in, their lines kept after those it holds.
TEST_F(RideSessionsTest, a_packet_leaves_the_raw_logs_disk_work_to_another_thread) {
  SharedRideRuntime shared;
  shared.state = std::move(runtime_);
  recorder::RideRecorder& rec = shared.state.recorder;
  recorder::arm_recording(rec);
  rec.calls = &HeldSessionOpen::calls();
  const auto marker = dir_.path() / recorder::ride_in_progress_file_name;

  auto write = ingest_ble_event(std::nullopt, shared, trainer_ble_packet(replay_t0));
  ASSERT_TRUE(write);
  EXPECT_EQ(HeldSessionOpen::calls_made.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));

  HeldSessionOpen::gate.arm();
  std::thread disk([&write] { write_raw_log(*write); });
  HeldSessionOpen::gate.wait_until_entered();
  for (int i = 1; i <= 5; ++i)
    EXPECT_FALSE(ingest_ble_event(std::nullopt, shared, trainer_ble_packet(replay_t0 + i)));
  EXPECT_EQ(lock_ride_runtime(shared)->recorder.packet_count, 6u);
  HeldSessionOpen::gate.release();
  disk.join();

  EXPECT_FALSE(rec.files_lent || rec.write_failed);
  EXPECT_EQ(read_file(marker).value_or(""), rec.session_id);
  ASSERT_TRUE(rec.jsonl);
  const std::string& lines = rec.jsonl->buffer;  // one line, short of a full buffer: still waiting
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6);
  const auto line_at = [&lines](std::int64_t ms) {
    return lines.find(R"("ts":)" + std::to_string(ms) + "}");
  };
  ASSERT_NE(line_at(replay_t0 + 5), std::string::npos);
  EXPECT_LT(line_at(replay_t0), line_at(replay_t0 + 5));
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

// A parked ride whose CSV cannot be read does not stop the start: the ride's
// files stay where they are and the record that named them is set aside. One
// whose CSV has a damaged record is offered with the rest.
TEST_F(RideSessionsTest, start_up_goes_on_past_a_damaged_parked_csv) {
  const std::string parked = "session-2023-11-15_06-00-00";
  const std::string pending = R"({"session_id":")" + parked +
                              R"(","route":"strava-flat","started":null,"packets":0,"repeat_route":false})";
  std::string with_long_record = recorder::ride_csv_file_head();
  recorder::RideRow row;
  row.timestamp_ms = replay_t0;
  recorder::append_ride_csv_record(with_long_record, row, {});
  row.workout_name = std::string(recorder::max_ride_record_bytes, 'x');
  recorder::append_ride_csv_record(with_long_record, row, {});
  row.workout_name.reset();
  recorder::append_ride_csv_record(with_long_record, row, {});
  struct Case {
    const char* name;
    bool folder;  // a folder in the CSV's place
    std::string csv;
    bool offered;
    std::size_t rows;
  };
  const Case cases[] = {
      {"a folder in the CSV's place", true, "", false, 0},
      {"a header that is not UTF-8", false, "\xFF\xFE,x\n1,2\n", false, 0},
      {"a record past the length bound", false, with_long_record, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    runtime_.data_dir = dir.path();
    const std::filesystem::path csv = dir.path() / (parked + ".csv");
    if (c.folder) {
      std::filesystem::create_directory(csv);
    } else {
      ASSERT_TRUE(write_file_atomic(csv, c.csv));
    }
    ASSERT_TRUE(write_file_atomic(dir.path() / "pending-ride.json", pending));
    start_first_session(runtime_, replay_t0);
    EXPECT_EQ(runtime_.recorder.pending_save, c.offered);
    EXPECT_EQ(runtime_.recorder.session_id == parked, c.offered);
    EXPECT_EQ(runtime_.recorder.csv_row_count, c.rows);
    EXPECT_TRUE(std::filesystem::exists(csv));
    EXPECT_EQ(read_file(dir.path() / "pending-ride.json.damaged").has_value(), !c.offered);
  }
}

// Three seconds of a recorded ride in the current session: its first row
// marks it in progress in place of an earlier run's marker.
void ride_three_seconds(RideRuntime& runtime, std::int64_t from_ms) {
  (void)arm_ride(runtime);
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
  ASSERT_TRUE(told_ride(next));
  EXPECT_EQ(told_ride(next)->session_id, open_id);
  EXPECT_FALSE(told_ride(next)->parked);
  EXPECT_EQ(told_ride(next)->active_seconds, 3u);
  EXPECT_EQ(told_ride(next)->started_ms, replay_t0 + 10);
  // A route change makes a new session but starts no ride; starting one ends the note.
  ASSERT_TRUE(create_ride_session(next, replay_t0 + 61000));
  EXPECT_TRUE(told_ride(next));
  ride_three_seconds(next, replay_t0 + 62000);
  EXPECT_FALSE(told_ride(next));

  // A ride that ended is parked: no marker names it, the parked ride is told instead.
  ASSERT_TRUE(recorder::finish_recording(next.recorder, "strava-flat"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / recorder::ride_in_progress_file_name));
  const std::string parked_id = next.recorder.session_id;
  start_first_session(runtime_, replay_t0 + 120000);
  ASSERT_TRUE(told_ride(runtime_));
  EXPECT_EQ(told_ride(runtime_)->session_id, parked_id);
  EXPECT_TRUE(told_ride(runtime_)->parked);
  EXPECT_EQ(told_ride(runtime_)->active_seconds, 3u);
  // Thrown away, it has nothing more to say.
  ASSERT_TRUE(recorder::discard_recording(runtime_.recorder));
  ASSERT_TRUE(create_ride_session(runtime_, replay_t0 + 121000));
  EXPECT_FALSE(told_ride(runtime_));

  // A marker naming a session that recorded nothing tells nothing.
  ASSERT_TRUE(
      write_file_atomic(dir_.path() / recorder::ride_in_progress_file_name, "session-2023-11-15_05-00-00"));
  start_first_session(runtime_, replay_t0 + 180000);
  EXPECT_FALSE(told_ride(runtime_));
}

// The note after a restart speaks only of a ride the rider can still use or
// has lost: not of one saved already or of one without a row, and it names
// the file of a ride that cannot be read.
TEST_F(RideSessionsTest, the_restart_note_tells_what_became_of_the_ride) {
  const std::string left = "session-2023-11-15_05-00-00";
  const std::string three_rows = three_rows_an_hour_ago();
  const std::string not_utf8 = "\xFF\xFE,x\n1,2\n";
  struct Case {
    const char* name;
    bool parked;  // else left open, named by the marker
    std::string csv;
    bool saved;  // its GPX was written
    bool told;
    bool unreadable;
  };
  const Case cases[] = {
      {"open ride", false, three_rows, false, true, false},
      {"open ride saved since", false, three_rows, true, false, false},
      {"open ride of no row", false, recorder::ride_csv_file_head(), false, false, false},
      {"open ride that cannot be read", false, not_utf8, false, true, true},
      {"parked ride", true, three_rows, false, true, false},
      {"parked ride saved already", true, three_rows, true, false, false},
      {"parked ride of no row", true, recorder::ride_csv_file_head(), false, false, false},
      {"parked ride that cannot be read", true, not_utf8, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    runtime_.data_dir = dir.path();
    const std::filesystem::path csv = dir.path() / (left + ".csv");
    ASSERT_TRUE(write_file_atomic(csv, c.csv));
    if (c.saved) {
      ASSERT_TRUE(write_file_atomic(dir.path() / (left + ".gpx"), "<gpx/>"));
    }
    if (c.parked) {
      ASSERT_TRUE(write_file_atomic(
          dir.path() / "pending-ride.json",
          R"({"session_id":")" + left + R"(","route":"strava-flat","packets":0,"repeat_route":false})"));
    } else {
      ASSERT_TRUE(write_file_atomic(dir.path() / recorder::ride_in_progress_file_name, left));
    }
    start_first_session(runtime_, replay_t0);
    const auto note = told_ride(runtime_);
    ASSERT_EQ(note.has_value(), c.told);
    EXPECT_EQ(runtime_.recorder.pending_save, c.parked && !c.unreadable);
    if (!note) continue;
    EXPECT_EQ(note->session_id, left);
    EXPECT_EQ(note->parked, c.parked && !c.unreadable);
    EXPECT_EQ(note->active_seconds, c.unreadable ? 0u : 3u);
    EXPECT_EQ(note->unreadable_file, c.unreadable ? std::optional(csv) : std::nullopt);
  }
}

// A parked ride's record that could not be read at the start is moved to a
// kept name at once and told by it, waiting for a later start; the ride
// marker that could not be read is told by its name and set aside before the
// next ride writes or removes its own. Their bytes and the ride's CSV stay.
TEST_F(RideSessionsTest, a_ride_file_that_could_not_be_read_is_told_and_kept) {
  const std::string left = "session-2023-11-15_05-00-00";
  const std::string record_text =
      R"({"session_id":")" + left + R"(","route":"strava-flat","packets":0,"repeat_route":false})";
  struct Case {
    std::string_view file;
    std::string content;
    std::string_view kept_as;  // empty: a damaged copy
    bool parked;
  };
  for (const Case& c : {Case{recorder::pending_ride_file_name, record_text, "pending-ride.1.json", true},
                        Case{recorder::ride_in_progress_file_name, left, "", false}}) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    runtime_.data_dir = dir.path();
    const std::filesystem::path csv = dir.path() / (left + ".csv");
    ASSERT_TRUE(write_file_atomic(csv, recorder::ride_csv_file_head()));
    const std::filesystem::path file = dir.path() / c.file;
    const std::filesystem::path kept = c.kept_as.empty() ? damaged_copy_path(file) : dir.path() / c.kept_as;
    ASSERT_TRUE(write_file_atomic(file, c.content));
    // Still unreadable when the next ride comes.
    with_read_refused(file, [&] {
      start_first_session(runtime_, replay_t0);
      const auto note = told_ride(runtime_);
      ASSERT_TRUE(note);
      EXPECT_EQ(note->unreadable_file, c.kept_as.empty() ? file : kept);
      EXPECT_TRUE(note->unreadable_file_stamp);
      EXPECT_EQ(note->session_id, "");
      EXPECT_EQ(note->parked, c.parked);
      EXPECT_EQ(note->waiting, c.parked);
      EXPECT_FALSE(runtime_.recorder.pending_save);
      ride_three_seconds(runtime_, replay_t0 + 1000);
      ASSERT_TRUE(recorder::finish_recording(runtime_.recorder, "strava-flat"));
    });
    std::filesystem::permissions(kept,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(read_file(kept), c.content);
    EXPECT_EQ(read_file(csv), recorder::ride_csv_file_head());
    const auto parked = read_file(dir.path() / recorder::pending_ride_file_name);
    EXPECT_NE(parked.value_or("").find(runtime_.recorder.session_id), std::string::npos);
  }
}

// A parked ride whose CSV cannot be read is kept, its record under a name of
// its own, while the next ride ends and is parked; once its CSV reads it
// waits behind that ride, and is offered when that one is gone.
TEST_F(RideSessionsTest, a_parked_ride_whose_csv_cannot_be_read_is_kept_until_it_reads) {
  const std::string kept_id = "session-2023-11-15_05-00-00";
  const std::filesystem::path csv = dir_.path() / (kept_id + ".csv");
  const std::string three_rows = three_rows_an_hour_ago();
  ASSERT_TRUE(write_file_atomic(csv, three_rows));
  ASSERT_TRUE(write_file_atomic(
      dir_.path() / recorder::pending_ride_file_name,
      R"({"session_id":")" + kept_id + R"(","route":"strava-flat","packets":0,"repeat_route":false})"));
  const auto restart = [this](std::int64_t now_ms) {
    RideRuntime next;
    next.data_dir = runtime_.data_dir;
    next.routes = runtime_.routes;
    next.default_route_id = "jietaisi";
    start_first_session(next, now_ms);
    return next;
  };

  std::string next_id;
  with_read_refused(csv, [&] {
    RideRuntime first = restart(replay_t0);
    const auto note = told_ride(first);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->session_id, kept_id);
    EXPECT_EQ(note->unreadable_file, csv);
    EXPECT_TRUE(note->parked && note->waiting);
    ride_three_seconds(first, replay_t0 + 1000);
    ASSERT_TRUE(recorder::finish_recording(first.recorder, "strava-flat"));
    next_id = first.recorder.session_id;
  });

  RideRuntime second = restart(replay_t0 + 60'000);
  EXPECT_EQ(second.recorder.session_id, next_id);
  EXPECT_TRUE(second.recorder.pending_save);
  const auto told = interrupted_rides_to_tell(second);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].session_id, next_id);
  EXPECT_FALSE(told[0].waiting);
  EXPECT_EQ(told[1].session_id, kept_id);
  EXPECT_TRUE(told[1].parked && told[1].waiting);
  EXPECT_EQ(told[1].active_seconds, 3u);
  EXPECT_EQ(told[1].unreadable_file, std::nullopt);
  ASSERT_TRUE(recorder::discard_recording(second.recorder));

  RideRuntime third = restart(replay_t0 + 120'000);
  EXPECT_EQ(third.recorder.session_id, kept_id);
  EXPECT_TRUE(third.recorder.pending_save);
  EXPECT_EQ(third.recorder.csv_row_count, 3u);
  ASSERT_TRUE(told_ride(third));
  EXPECT_TRUE(told_ride(third)->parked);
  EXPECT_FALSE(told_ride(third)->waiting);
}

// The marker goes once the next ride starts, even one that never records a
// row, and when the program quits cleanly after saving the ride; a quit
// before any ride started keeps it.
TEST_F(RideSessionsTest, the_marker_goes_when_the_next_ride_starts_or_the_program_quits) {
  const std::filesystem::path marker = dir_.path() / recorder::ride_in_progress_file_name;
  const auto restart = [this](RideRuntime& next, std::int64_t now_ms) {
    next.data_dir = runtime_.data_dir;
    next.routes = runtime_.routes;
    next.default_route_id = "jietaisi";
    next.active_route_id = "strava-flat";
    start_first_session(next, now_ms);
  };
  ride_three_seconds(runtime_, replay_t0);  // then killed
  {
    // A run that quits before any ride starts leaves the marker to be told again.
    SharedRideRuntime before_any_ride;
    restart(before_any_ride.state, replay_t0 + 30000);
    ASSERT_TRUE(told_ride(before_any_ride.state));
    ASSERT_TRUE(save_last_session_gpx(before_any_ride));
    EXPECT_TRUE(std::filesystem::exists(marker));
  }
  SharedRideRuntime after_kill;
  restart(after_kill.state, replay_t0 + 60000);
  ASSERT_TRUE(told_ride(after_kill.state));
  const auto due = arm_ride(after_kill.state);  // and quit before its first row
  ASSERT_TRUE(due);
  remove_earlier_ride_marker(after_kill, *due);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(after_kill.state.earlier_ride_marker);
  RideRuntime after_quit;
  restart(after_quit, replay_t0 + 120000);
  EXPECT_FALSE(told_ride(after_quit));

  SharedRideRuntime shared;
  restart(shared.state, replay_t0 + 180000);
  ride_three_seconds(shared.state, replay_t0 + 180000);
  ASSERT_TRUE(std::filesystem::exists(marker));
  ASSERT_TRUE(save_last_session_gpx(shared));
  EXPECT_FALSE(std::filesystem::exists(marker));
  RideRuntime after_clean_quit;
  restart(after_clean_quit, replay_t0 + 240000);
  EXPECT_FALSE(told_ride(after_clean_quit));
}

// A quit that comes while a finished workout's ride end is still owed (the
// workout completed a moment before) parks the ride: the next start offers
// it, where a save would have kept it without asking the rider.
TEST_F(RideSessionsTest, a_quit_parks_the_ride_a_finished_workout_ended) {
  SharedRideRuntime shared;
  shared.state = std::move(runtime_);
  ride_three_seconds(shared.state, replay_t0);
  const std::string ended = shared.state.recorder.session_id;
  end_ride_of_workout(shared.state);
  ASSERT_TRUE(save_last_session_gpx(shared));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / (ended + ".gpx")));

  RideRuntime next;
  next.data_dir = dir_.path();
  next.routes = shared.state.routes;
  next.default_route_id = "jietaisi";
  next.active_route_id = "strava-flat";
  start_first_session(next, replay_t0 + 60000);
  EXPECT_EQ(next.recorder.session_id, ended);
  EXPECT_TRUE(next.recorder.pending_save);
  ASSERT_TRUE(told_ride(next));
  EXPECT_TRUE(told_ride(next)->parked);
}

// The start leaves the earlier run's marker to a disk thread: should the new
// ride's first row mark it in progress first, the removal keeps that marker.
TEST_F(RideSessionsTest, a_late_removal_of_the_earlier_marker_keeps_the_new_rides_own) {
  const std::filesystem::path marker = dir_.path() / recorder::ride_in_progress_file_name;
  ride_three_seconds(runtime_, replay_t0);  // then killed
  SharedRideRuntime next;
  next.state.data_dir = runtime_.data_dir;
  next.state.routes = runtime_.routes;
  next.state.default_route_id = "jietaisi";
  next.state.active_route_id = "strava-flat";
  start_first_session(next.state, replay_t0 + 60000);
  const auto due = arm_ride(next.state);
  ASSERT_TRUE(due);
  ride_three_seconds(next.state, replay_t0 + 61000);
  remove_earlier_ride_marker(next, *due);
  EXPECT_EQ(read_file(marker).value_or(""), next.state.recorder.session_id);
  EXPECT_FALSE(next.state.earlier_ride_marker);
}

}  // namespace
}  // namespace torvi::app
