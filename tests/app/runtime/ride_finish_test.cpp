#include "app/app/runtime/ride_finish.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/io_context.hpp>

#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/recorder/parked_rides.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/support/json_text.hpp"
#include "app/support/time_text.hpp"
#include "tests/app/runtime/runtime_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/failing_allocations.hpp"
#include "tests/support/memory_limited_child.hpp"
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

// A parked ride of five seconds at 200 W with its files (or, not `parked`,
// the same ride still recorded), a Strava service that may upload, and a
// telemetry channel.
class ParkedRide {
 public:
  explicit ParkedRide(bool parked = true) {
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
    if (parked) {
      EXPECT_EQ(recorder::finish_recording(ride.recorder, "strava-flat"), true);
    }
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
      ride.strava->state.ledger_unreadable = strava::LedgerFault{};
    };
    auto failed = ride.finish(FinishChoice::upload);
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<strava::StravaError>(failed.error()).status, 500);
    const recorder::RideRecorder& rec = ride.shared.state.recorder;
    EXPECT_TRUE(rec.pending_save && rec.finished);  // the GPX is saved, the ride still parked
    EXPECT_FALSE(rec.finishing);
    EXPECT_TRUE(ride.finished_outcomes().empty());  // the ride's telemetry waits for its last step
    {
      auto lock = strava::lock_strava_state(*ride.strava);
      ride.strava->state.ledger_unreadable.reset();
    }
    ASSERT_TRUE(ride.finish(FinishChoice::upload));
    EXPECT_TRUE(ride.upload_queued());
    EXPECT_FALSE(rec.pending_save || rec.finishing);
    EXPECT_EQ(ride.finished_outcomes(), std::vector{telemetry::RideOutcome::saved_strava});
  }
}

// A write that fails by an exception: memory that ran out, or a fault the
// work does not expect.
struct ThrowingWrites {
  static inline bool out_of_memory = true;
  static ssize_t write(int, const void*, size_t) {
    if (out_of_memory) throw std::bad_alloc();
    throw std::runtime_error("a fault the work does not expect");
  }
  static const FileCalls& calls() {
    static const FileCalls table = [] {
      FileCalls c = system_file_calls();
      c.write = &ThrowingWrites::write;
      return c;
    }();
    return table;
  }
};

// Runs `work`; true when an exception ended it.
template <class Work>
bool threw(Work&& work) {
  try {
    std::forward<Work>(work)();
  } catch (const std::exception&) {
    return true;
  }
  return false;
}

// Whatever disk work the session files are lent to, a failure on the way
// gives them back: memory that runs out fails the work like a refused write,
// and the lender answers with that error (a save leaves the ride parked,
// nothing deleted); any other exception goes its way, the files back all the
// same. Then the ride can be ended, saved, and a new session started.
TEST_F(RideFinishTest, lent_files_come_back_whichever_way_the_work_fails) {
  const std::error_code out_of_memory = std::make_error_code(std::errc::not_enough_memory);
  struct Case {
    const char* name;
    bool parked;  // the work needs a parked ride, else a ride being recorded
    std::function<std::optional<std::error_code>(ParkedRide&)> work;  // the lender's error, if any
  };
  const auto as_error = [](const auto& result) -> std::optional<std::error_code> {
    if (result) return std::nullopt;
    if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, std::error_code>) {
      return result.error();
    } else {
      const auto* code = std::get_if<std::error_code>(&result.error());
      return code ? *code : std::error_code();
    }
  };
  const Case cases[] = {
      {"the ride tick's row", false,
       [&](ParkedRide& ride) {
         const std::int64_t t = replay_t0 + 10'000;
         {
           auto runtime = lock_ride_runtime(ride.shared);
           EXPECT_TRUE(recorder::ingest_packet(runtime->recorder, runtime->sensors, trainer_packet(), t));
         }
         return as_error(run_ride_tick(ride.shared, t + 10));
       }},
      {"the raw log's write", false,
       [&](ParkedRide& ride) -> std::optional<std::error_code> {
         const std::optional<telemetry::TelemetrySender> no_telemetry;
         recorder::RideRecorder& rec = ride.shared.state.recorder;
         for (int i = 0; i < 1000 && !rec.write_failed; ++i) {
           auto write =
               ingest_ble_event(no_telemetry, ride.shared, trainer_ble_packet(replay_t0 + 10'000 + i));
           if (write) write_raw_log(*write);
         }
         if (!rec.write_failed) return std::nullopt;
         return out_of_memory;  // logged, as every failure of the raw log
       }},
      {"the ride's save", true, [&](ParkedRide& ride) { return as_error(ride.finish(FinishChoice::local)); }},
      {"the session's last save", false,
       [&](ParkedRide& ride) { return as_error(save_last_session_gpx(ride.shared)); }},
  };
  for (const Case& c : cases) {
    for (const bool memory : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (memory ? ", out of memory" : ", another exception"));
      ParkedRide ride(c.parked);
      recorder::RideRecorder& rec = ride.shared.state.recorder;
      rec.calls = &ThrowingWrites::calls();
      ThrowingWrites::out_of_memory = memory;
      std::optional<std::error_code> error;
      EXPECT_EQ(threw([&] { error = c.work(ride); }), !memory);
      if (memory) {
        EXPECT_EQ(error, out_of_memory);
      }
      ASSERT_FALSE(rec.files_lent);
      rec.calls = &system_file_calls();
      for (std::string_view extension : {"csv", "jsonl"}) EXPECT_TRUE(ride.has_file(extension));
      for (const auto& entry : std::filesystem::directory_iterator(ride.dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

      if (!c.parked) {
        auto runtime = lock_ride_files(ride.shared);
        ASSERT_TRUE(runtime);
        ASSERT_EQ(recorder::finish_recording((*runtime)->recorder, "strava-flat"), true);
      }
      EXPECT_TRUE(std::filesystem::exists(ride.dir.path() / recorder::pending_ride_file_name));
      ASSERT_TRUE(ride.finish(FinishChoice::local));
      EXPECT_TRUE(ride.has_file("gpx"));
      EXPECT_EQ(ride.finished_outcomes(), std::vector{telemetry::RideOutcome::saved_local});
      auto runtime = lock_ride_files(ride.shared);
      ASSERT_TRUE(runtime);
      EXPECT_TRUE(create_ride_session(**runtime, replay_t0 + 120'000));
      EXPECT_NE((*runtime)->recorder.session_id, ride.session_id);
    }
  }
}

// Memory that runs out while lent work holds the files unwinds through the
// loan, which gives them back without allocating: the lines it held come back
// before those buffered meanwhile, in the room the buffer kept for them, and
// nothing ends the process on the way.
TEST_F(RideFinishTest, lent_files_come_back_while_memory_that_ran_out_unwinds) {
  ParkedRide ride(false);
  recorder::RideRecorder& rec = ride.shared.state.recorder;
  const auto buffer_packets = [&ride](int count, std::int64_t from_ms) {
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(recorder::ingest_packet(ride.shared.state.recorder, ride.shared.state.sensors,
                                          trainer_packet(), from_ms + i));
    }
  };
  buffer_packets(20, replay_t0 + 10'000);
  const std::string lent_lines = rec.jsonl->buffer;
  std::string meanwhile_lines;
  bool unwound = false;
  {
    std::optional<AllocationsFail> out_of_memory;  // ends after the loan
    try {
      std::optional<RideFilesLoan<recorder::LentFiles>> loan;
      {
        auto runtime = lock_ride_runtime(ride.shared);
        loan.emplace(ride.shared, recorder::lend_raw_log(runtime->recorder));
        buffer_packets(2, replay_t0 + 20'000);
        meanwhile_lines = rec.jsonl->buffer;
      }
      out_of_memory.emplace();
      throw std::bad_alloc();  // the work ran out of memory
    } catch (const std::bad_alloc&) {
      unwound = true;
    }
  }
  ASSERT_TRUE(unwound);
  ASSERT_FALSE(lent_lines.empty() || meanwhile_lines.empty());
  EXPECT_FALSE(rec.files_lent);
  EXPECT_TRUE(rec.write_failed);
  ASSERT_TRUE(rec.jsonl && rec.csv);
  EXPECT_EQ(rec.jsonl->buffer, lent_lines + meanwhile_lines);
  ASSERT_TRUE(run_ride_tick(ride.shared, replay_t0 + 21'000));  // the disk takes them again
  EXPECT_FALSE(rec.write_failed);
  EXPECT_TRUE(rec.jsonl->buffer.empty());
}

// A ride saved while the profile cannot be read is not measured against the
// defaults that stand in for the rider's thresholds.
TEST_F(RideFinishTest, a_ride_saved_while_the_profile_cannot_be_read_is_not_analysed) {
  for (const bool unread : {false, true}) {
    SCOPED_TRACE(unread ? "profile unread" : "profile read");
    ParkedRide ride;
    ride.shared.state.recorder.calls = &system_file_calls();
    if (unread) {
      ride.shared.state.profile_unread =
          UnreadFile{ride.dir.path() / "profile.json", std::make_error_code(std::errc::permission_denied)};
    }
    const auto saved = ride.finish(FinishChoice::local);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status.value("trainingSuggestions", nlohmann::json()).is_null(), unread)
        << saved->status;
  }
}

// A workout that finished leaves its ride's end owed to its stop or the next
// ride tick; a save that comes before either saves the ride instead of
// calling it not current.
TEST_F(RideFinishTest, a_save_sent_before_the_tick_that_parks_the_ride_saves_it) {
  ParkedRide ride(/*parked=*/false);
  ride.shared.state.recorder.calls = &system_file_calls();
  end_ride_of_workout(ride.shared.state);
  const auto saved = ride.finish(FinishChoice::local);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status["state"], "finished") << saved->status;
  EXPECT_TRUE(ride.has_file("gpx"));
  EXPECT_FALSE(ride.shared.state.ride_end_owed);
}

// Two kept parked rides of three rows each wait behind the ride on offer at
// a start: each is offered in turn, without a restart, once the ride before
// it is saved or thrown away, its record under the name of the ride on offer
// and told first, as a start offers one.
TEST_F(RideFinishTest, kept_parked_rides_are_offered_one_after_another) {
  ParkedRide ride;
  const std::filesystem::path& dir = ride.dir.path();
  const std::vector<std::string> kept = {"session-2023-11-14_08-00-00", "session-2023-11-14_09-00-00"};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(write_file_atomic(dir / (kept[i] + ".csv"), three_rows_an_hour_ago()));
    ASSERT_TRUE(
        write_file_atomic(dir / recorder::kept_parked_record_name(static_cast<unsigned>(i + 1)),
                          recorder::write_pending_ride_json({.session_id = kept[i], .route = "jietaisi"})));
  }
  start_first_session(ride.shared.state, replay_t0 + 30000);  // the program starts again
  ASSERT_EQ(ride.shared.state.recorder.session_id, ride.session_id);
  ASSERT_EQ(interrupted_rides_to_tell(ride.shared.state).size(), 3u);

  const FinishServices services{.strava = *ride.strava, .telemetry = ride.telemetry};
  std::string on_offer = ride.session_id;
  for (const auto& [choice, next] :
       {std::pair(FinishChoice::local, kept[0]), std::pair(FinishChoice::discard, kept[1])}) {
    SCOPED_TRACE(next);
    const auto finished = finish_ride(ride.shared, services, on_offer, choice, replay_t0 + 60000);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->new_session);
    EXPECT_EQ(finished->status["sessionId"], next);
    EXPECT_EQ(finished->status["state"], "pending_save");
    const RideRuntime& runtime = ride.shared.state;
    EXPECT_EQ(runtime.recorder.session_id, next);
    EXPECT_EQ(runtime.recorder.csv_row_count, 3u);
    EXPECT_EQ(runtime.active_route_id, "jietaisi");
    const auto told = interrupted_rides_to_tell(runtime);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front().session_id, next);
    EXPECT_TRUE(told.front().parked);
    EXPECT_FALSE(told.front().waiting);
    EXPECT_NE(read_file(dir / recorder::pending_ride_file_name).value_or("").find(next), std::string::npos);
    on_offer = next;
  }
  EXPECT_TRUE(ride.has_file("gpx"));                                // the first was saved
  EXPECT_FALSE(std::filesystem::exists(dir / (kept[0] + ".csv")));  // the second was thrown away
  for (unsigned number : {1u, 2u})
    EXPECT_FALSE(std::filesystem::exists(dir / recorder::kept_parked_record_name(number)));

  const auto last = finish_ride(ride.shared, services, on_offer, FinishChoice::local, replay_t0 + 60000);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->new_session);
  EXPECT_EQ(last->status["state"], "finished");
  EXPECT_FALSE(std::filesystem::exists(dir / recorder::pending_ride_file_name));
}

// A parked ride far longer than the rows a recorder keeps is saved and
// analysed under an address-space limit that its GPX text, its rows or its
// track's points held whole would pass: the GPX goes to the disk as it is
// written from the CSV read again, the analysis reads the CSV row by row.
TEST_F(RideFinishTest, a_long_ride_is_saved_and_analysed_in_bounded_memory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes reserve more address space than any limit allows";
#else
  constexpr std::size_t ride_rows = 200'000;  // 52 MB of GPX text, 100 MB of rows, 13 MB of points
  TempDir dir;
  const std::string session_id = "session-2023-11-15_06-13-20";
  {
    std::ofstream csv(dir.path() / (session_id + ".csv"), std::ios::binary);
    std::string block = recorder::ride_csv_file_head();
    for (std::size_t i = 0; i < ride_rows; ++i) {
      const std::int64_t t = replay_t0 + static_cast<std::int64_t>(i) * 1000;
      recorder::RideRow row;
      row.timestamp_ms = t;
      row.power_w = 300.0;
      row.power_sample_ms = t - 100;
      row.cadence_rpm = 90.0;
      row.speed_kmh = 36.0;
      row.route_km = row.total_distance_km = static_cast<double>(i) / 100.0;
      row.route_elev_m = 12.0;
      row.route_lat = 0.0;
      row.route_lon = static_cast<double>(i % 4000) / 100000.0;
      recorder::append_ride_csv_record(block, row, {});
      if (block.size() > 1'000'000) {
        csv << block;
        block.clear();
      }
    }
    csv << block;
  }
  ASSERT_TRUE(
      write_file_atomic(dir.path() / recorder::pending_ride_file_name,
                        recorder::write_pending_ride_json(
                            {.session_id = session_id, .route = "strava-flat", .started = replay_t0})));
  SharedRideRuntime shared;
  RideRuntime& ride = shared.state;
  ride.data_dir = dir.path();
  ride.routes.emplace("strava-flat", flat_route("strava-flat", 5.0));
  ride.default_route_id = ride.active_route_id = "strava-flat";
  start_first_session(ride, replay_t0 - 60000);
  ASSERT_TRUE(ride.recorder.pending_save);
  ASSERT_EQ(ride.recorder.csv_row_count, ride_rows);
  boost::asio::io_context io;
  auto strava =
      strava::load_strava_service({.data_dir = dir.path()}, {}, {io.get_executor(), io.get_executor()});
  ASSERT_TRUE(strava);
  const std::optional<telemetry::TelemetrySender> no_telemetry;

  // Room for a piece of the GPX text and a few rows, not for the track's points.
  const auto facts = run_with_memory_headroom(std::size_t{8} << 20, [&]() -> std::optional<std::string> {
    const FinishServices services{.strava = **strava, .telemetry = no_telemetry};
    const auto saved = finish_ride(shared, services, session_id, FinishChoice::local, replay_t0);
    if (!saved) return std::nullopt;
    return compact_json(saved->status["trainingSuggestions"]["ftp"]["value"]);
  });
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(*facts, "285.0");  // 95 % of the ride's steady 300 W
  const auto gpx = read_file(dir.path() / (session_id + ".gpx"));
  ASSERT_TRUE(gpx);
  std::size_t points = 0;
  for (auto at = gpx->find("<trkpt"); at != std::string::npos; at = gpx->find("<trkpt", at + 1)) ++points;
  EXPECT_EQ(points, ride_rows);
#endif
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
    auto write = ingest_ble_event(no_telemetry, shared,
                                  trainer_ble_packet(replay_t0 + static_cast<std::int64_t>(packets)));
    if (write) write_raw_log(*write);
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
