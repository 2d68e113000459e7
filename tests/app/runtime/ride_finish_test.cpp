#include "app/app/runtime/ride_finish.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/support/time_text.hpp"
#include "tests/app/runtime/runtime_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/strava_credentials.hpp"

namespace torvi::app {
namespace {

using namespace std::chrono_literals;

// File calls that run a hook once, at the first write or removal of a file:
// the moment a finish first works on the disk. Each call also notes whether
// the ride lock was free while it ran.
struct WatchedCalls {
  static inline std::mutex mutex;
  static inline std::function<void()> at_first_change;
  static inline SharedRideRuntime* watched = nullptr;
  static inline std::vector<bool> lock_free;

  static void changing() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = std::exchange(at_first_change, nullptr);
    }
    if (hook) hook();
  }
  static void note() {
    if (watched == nullptr) return;
    lock_free.push_back(ride_lock_is_free(*watched));
  }
  static int open(const char* path, int flags, mode_t mode) {
    note();
    return ::open(path, flags, mode);
  }
  static ssize_t write(int fd, const void* data, size_t size) {
    note();
    changing();
    return ::write(fd, data, size);
  }
  static int unlink(const char* path) {
    note();
    changing();
    return ::unlink(path);
  }
  static const FileCalls& calls() {
    static const FileCalls table = [] {
      FileCalls c = system_file_calls();
      c.open = &WatchedCalls::open;
      c.write = &WatchedCalls::write;
      c.unlink = &WatchedCalls::unlink;
      return c;
    }();
    return table;
  }
  // Asked from another thread: the calling thread may hold the lock itself.
  static bool ride_lock_is_free(SharedRideRuntime& shared) {
    return std::async(std::launch::async,
                      [&shared] {
                        if (!shared.mutex.try_lock()) return false;
                        shared.mutex.unlock();
                        return true;
                      })
        .get();
  }
};

// A parked ride of five seconds at 200 W with its files, a Strava service
// that may upload, and a telemetry channel.
class ParkedRide {
 public:
  ParkedRide() {
    RideRuntime& ride = shared.state;
    ride.data_dir = dir.path();
    ride.routes.emplace("jietaisi", flat_route("jietaisi", 20.0));
    ride.routes.emplace("strava-flat", flat_route("strava-flat", 5.0));
    ride.default_route_id = "jietaisi";
    ride.active_route_id = "strava-flat";
    start_first_session(ride, replay_t0 - 60000);
    recorder::arm_recording(ride.recorder);
    for (int i = 0; i < 5; ++i) {
      const std::int64_t t = replay_t0 + i * 1000;
      EXPECT_TRUE(recorder::ingest_packet(ride.recorder, ride.sensors, trainer_packet(), t));
      EXPECT_TRUE(ride_runtime_tick(ride, t + 10));
    }
    EXPECT_EQ(recorder::finish_recording(ride.recorder, "strava-flat"), true);
    ride.recorder.calls = &WatchedCalls::calls();
    session_id = ride.recorder.session_id;

    const strava::StravaExecutors executors{.runtime = io.get_executor(), .blocking = io.get_executor()};
    strava = strava::load_strava_service({.data_dir = dir.path()}, {}, executors).value();
    strava->state.connection = upload_credentials(now_unix_ms() / 1000 + 3600);
  }

  std::expected<FinishedRide, FinishError> finish(FinishChoice choice) {
    const FinishServices services{.strava = *strava, .telemetry = telemetry};
    return finish_ride(shared, services, session_id, choice, replay_t0 + 60000);
  }
  bool has_file(std::string_view extension) const {
    return std::filesystem::exists(dir.path() / recorder::session_file_name(session_id, extension));
  }
  bool upload_queued() {
    auto lock = strava::lock_strava_state(*strava);
    return strava->state.ledger.rides.contains(session_id);
  }
  std::vector<telemetry::RideOutcome> finished_outcomes() {
    std::vector<telemetry::RideOutcome> outcomes;
    while (auto event = channel.receiver.receive_for(0ms)) {
      if (const auto* ride = std::get_if<telemetry::RideFinished>(&*event))
        outcomes.push_back(*ride->outcome);
    }
    return outcomes;
  }

  TempDir dir;
  SharedRideRuntime shared;
  std::string session_id;
  boost::asio::io_context io;  // the Strava locks' executor; the finish makes no Strava call
  std::shared_ptr<strava::StravaService> strava;
  telemetry::TelemetryChannel channel = telemetry::make_telemetry_channel();
  std::optional<telemetry::TelemetrySender> telemetry{channel.sender};
};

class RideFinishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    WatchedCalls::at_first_change = nullptr;
    WatchedCalls::watched = nullptr;
    WatchedCalls::lock_free.clear();
  }
};

telemetry::RideOutcome outcome_of(FinishChoice choice) {
  switch (choice) {
    case FinishChoice::local:
      return telemetry::RideOutcome::saved_local;
    case FinishChoice::upload:
      return telemetry::RideOutcome::saved_strava;
    case FinishChoice::discard:
      return telemetry::RideOutcome::discarded;
  }
  return telemetry::RideOutcome::discarded;
}

// Two screens finish one ride at once: the second finish comes while the
// first works on the disk. A save does that with the ride lock released, and
// the second is refused at once; a discard deletes under the lock, and the
// second is refused once it gets the lock. Either way the files, the upload
// queue and the telemetry are those of the first finish alone.
TEST_F(RideFinishTest, the_first_of_two_finishes_at_once_decides_the_ride) {
  struct Case {
    const char* name;
    FinishChoice first;
    FinishChoice second;
  };
  using enum FinishChoice;
  for (const Case& c :
       {Case{"save then discard", local, discard}, Case{"upload then discard", upload, discard},
        Case{"save then upload", local, upload}, Case{"upload then save", upload, local},
        Case{"discard then save", discard, local}, Case{"discard then discard", discard, discard}}) {
    SCOPED_TRACE(c.name);
    ParkedRide ride;
    const bool saving = c.first != discard;
    std::future<std::expected<FinishedRide, FinishError>> second;
    WatchedCalls::at_first_change = [&] {
      const bool lock_free = WatchedCalls::ride_lock_is_free(ride.shared);
      EXPECT_EQ(lock_free, saving);
      second = std::async(std::launch::async, [&] { return ride.finish(c.second); });
      if (!lock_free) return;
      // The second finish answers, or waits for the files this one holds:
      // the verdict comes as soon as either happens.
      const auto answered = [&] { return second.wait_for(0ms) == std::future_status::ready; };
      const auto waits_for_files = [&] {
        std::lock_guard lock(ride.shared.mutex);
        return ride.shared.waiting_for_files > 0;
      };
      ASSERT_TRUE(eventually([&] { return answered() || waits_for_files(); }, 1ms));
      EXPECT_TRUE(answered()) << "the second finish waits for the first one's files";
      // Meanwhile the ride is still parked for everyone who reads it.
      EXPECT_EQ(ride_status_json(*lock_ride_runtime(ride.shared), nullptr)["state"], "pending_save");
    };
    auto first = ride.finish(c.first);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second.valid());
    auto refused = second.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<FinishRefusal>(refused.error()), FinishRefusal::not_current);

    for (std::string_view extension : {"csv", "jsonl", "gpx"}) EXPECT_EQ(ride.has_file(extension), saving);
    EXPECT_FALSE(std::filesystem::exists(ride.dir.path() / recorder::pending_ride_file_name));
    EXPECT_EQ(ride.upload_queued(), c.first == upload);
    EXPECT_EQ(ride.finished_outcomes(), std::vector{outcome_of(c.first)});
    const recorder::RideRecorder& rec = ride.shared.state.recorder;
    EXPECT_EQ(rec.session_id == ride.session_id, saving);
    EXPECT_FALSE(rec.pending_save || rec.finishing || rec.files_lent);
  }
}

// A save that fails midway (the GPX write, or the upload queue after the GPX
// is written) leaves the ride parked and free: the rider's next try goes
// through.
TEST_F(RideFinishTest, a_save_that_fails_midway_leaves_the_ride_to_the_next_try) {
  struct FailingGpxWrite {
    static ssize_t write(int, const void*, size_t) {
      errno = ENOSPC;
      return -1;
    }
  };
  static const FileCalls no_space = [] {
    FileCalls c = system_file_calls();
    c.write = &FailingGpxWrite::write;
    return c;
  }();

  {
    SCOPED_TRACE("the GPX write fails");
    ParkedRide ride;
    ride.shared.state.recorder.calls = &no_space;
    auto failed = ride.finish(FinishChoice::local);
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<std::error_code>(failed.error()), std::errc::no_space_on_device);
    const recorder::RideRecorder& rec = ride.shared.state.recorder;
    EXPECT_TRUE(rec.pending_save);
    EXPECT_FALSE(rec.finished || rec.finishing || rec.files_lent);
    EXPECT_TRUE(ride.finished_outcomes().empty());
    ride.shared.state.recorder.calls = &system_file_calls();
    ASSERT_TRUE(ride.finish(FinishChoice::local));
    EXPECT_TRUE(ride.has_file("gpx"));
    EXPECT_EQ(ride.finished_outcomes(), std::vector{telemetry::RideOutcome::saved_local});
  }
  {
    SCOPED_TRACE("the upload queue refuses");
    ParkedRide ride;
    WatchedCalls::at_first_change = [&] {
      auto lock = strava::lock_strava_state(*ride.strava);
      ride.strava->state.ledger_unreadable = true;
    };
    auto failed = ride.finish(FinishChoice::upload);
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<strava::StravaError>(failed.error()).status, 500);
    const recorder::RideRecorder& rec = ride.shared.state.recorder;
    EXPECT_TRUE(rec.pending_save && rec.finished);  // the GPX is saved, the ride still parked
    EXPECT_FALSE(rec.finishing);
    {
      auto lock = strava::lock_strava_state(*ride.strava);
      ride.strava->state.ledger_unreadable = false;
    }
    ASSERT_TRUE(ride.finish(FinishChoice::upload));
    EXPECT_TRUE(ride.upload_queued());
    EXPECT_FALSE(rec.pending_save || rec.finishing);
  }
}

// The session files' disk work runs with the ride lock released: the
// Bluetooth hook's opening of the files and its write of a full raw-log
// buffer, the tick's row and the shutdown's GPX save and close.
TEST_F(RideFinishTest, the_session_files_are_written_without_the_ride_lock) {
  TempDir dir;
  SharedRideRuntime shared;
  RideRuntime& ride = shared.state;
  ride.data_dir = dir.path();
  ride.routes.emplace("strava-flat", flat_route("strava-flat", 5.0));
  ride.default_route_id = ride.active_route_id = "strava-flat";
  start_first_session(ride, replay_t0 - 60000);
  ride.recorder.calls = &WatchedCalls::calls();
  recorder::arm_recording(ride.recorder);
  WatchedCalls::watched = &shared;

  const std::optional<telemetry::TelemetrySender> no_telemetry;
  const auto raw_log = dir.path() / recorder::session_file_name(ride.recorder.session_id, "jsonl");
  const auto raw_log_written = [&raw_log] {
    std::error_code error;
    return std::filesystem::file_size(raw_log, error) > 0 && !error;
  };
  std::uint64_t packets = 0;
  while (!raw_log_written() && packets < 1000) {
    ingest_ble_event(no_telemetry, shared,
                     trainer_ble_packet(replay_t0 + static_cast<std::int64_t>(packets)));
    ++packets;
  }
  ASSERT_TRUE(raw_log_written());
  EXPECT_GT(packets, 1u);  // a full buffer went out
  ASSERT_TRUE(run_ride_tick(shared, replay_t0 + 1000));
  ASSERT_TRUE(save_last_session_gpx(shared));
  EXPECT_TRUE(
      std::filesystem::exists(dir.path() / recorder::session_file_name(ride.recorder.session_id, "gpx")));
  EXPECT_FALSE(ride.recorder.csv || ride.recorder.jsonl);  // closed
  EXPECT_EQ(ride.recorder.packet_count, packets);

  ASSERT_FALSE(WatchedCalls::lock_free.empty());
  EXPECT_EQ(std::count(WatchedCalls::lock_free.begin(), WatchedCalls::lock_free.end(), false), 0);
}

}  // namespace
}  // namespace torvi::app
