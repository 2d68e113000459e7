#include "app/recorder/ride_recorder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/gpx/gpx_export.hpp"
#include "app/gpx/session_gpx.hpp"
#include "app/history/stored_ride.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/support/files.hpp"
#include "app/support/number_text.hpp"
#include "tests/support/memory_limited_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::recorder {
namespace {

constexpr std::int64_t t0 = 1740788130000;  // 2025-03-01T08:15:30+08:00

routes::Route flat_route() {
  routes::Route route;
  route.id = "flat";
  route.name = "Flat";
  route.distance_km = 5.0;
  route.elevation_profile = {{0.0, 10.0}, {5.0, 10.0}};
  route.track = {{30.0, 120.0, 0.0}, {30.0, 120.05, 5.0}};
  return route;
}

// The session GPX of a ride on the flat route by a 70 kg rider.
GpxBuilder flat_gpx() {
  return [](const RideRecorder& recorder) { return gpx::current_ride_gpx(recorder, flat_route(), 70.0); };
}

RideRow row_at(std::int64_t ms, double power) {
  RideRow row;
  row.timestamp_ms = ms;
  row.elapsed_s = static_cast<double>((ms - t0) / 1000);
  row.power_w = power;
  row.cadence_rpm = 90.0;
  row.speed_kmh = 34.0;
  row.route_km = static_cast<double>(ms - t0) / 100000.0;
  row.total_distance_km = row.route_km;
  row.route_elev_m = 10.0;
  row.route_lat = 30.0;
  row.route_lon = 120.0;
  return row;
}

std::string slurp(const std::filesystem::path& path) { return read_file(path).value_or(""); }

// A write call that fails after `budget` bytes, writing the bytes it may.
struct FailingWrites {
  static inline std::size_t budget = 0;
  static ssize_t write(int fd, const void* data, size_t size) {
    if (budget == 0) {
      errno = ENOSPC;
      return -1;
    }
    const std::size_t n = std::min(size, budget);
    budget -= n;
    return ::write(fd, data, n);
  }
  static const FileCalls& calls() {
    static const FileCalls table = [] {
      FileCalls c = system_file_calls();
      c.write = &FailingWrites::write;
      return c;
    }();
    return table;
  }
};

class RideRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  RideRecorder fresh() { return start_recorder_session(dir_.path(), t0).recorder; }

  TempDir dir_;
};

TEST_F(RideRecorderTest, session_ids_skip_seconds_whose_files_exist) {
  auto first = start_recorder_session(dir_.path(), t0);
  EXPECT_EQ(first.recorder.session_id, "session-2025-03-01_08-15-30");
  EXPECT_EQ(first.start_ms, t0);
  std::ofstream(dir_.path() / "session-2025-03-01_08-15-30.gpx") << "x";
  std::ofstream(dir_.path() / "session-2025-03-01_08-15-31.jsonl") << "x";
  auto second = start_recorder_session(dir_.path(), t0);
  EXPECT_EQ(second.recorder.session_id, "session-2025-03-01_08-15-32");
  EXPECT_EQ(second.start_ms, t0 + 2000);
  EXPECT_FALSE(second.recorder.armed || second.recorder.pending_save || second.recorder.finished);
}

TEST_F(RideRecorderTest, rows_go_to_the_csv_whole_with_cumulative_work) {
  RideRecorder recorder = fresh();
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0, 200.0), {.route_id = "flat"}));
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 1000, -5.0), {.route_id = "flat"}));
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 2000, 250.0), {.route_id = "flat"}));
  EXPECT_EQ(recorder.csv_row_count, 3u);
  ASSERT_EQ(recorder.rows.size(), 3u);
  EXPECT_EQ(recorder.rows[2].work_kj, 0.45);  // negative power adds no work
  EXPECT_DOUBLE_EQ(recorder.work_j, 450.0);
  EXPECT_EQ(recorder.summary.power.count, 3u);

  const std::string text = slurp(session_path(recorder, "csv"));
  EXPECT_TRUE(text.starts_with(std::string(utf8_bom) + std::string(ride_csv_header) + "\n"));
  auto back = read_ride_csv(session_path(recorder, "csv"), "x");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->rows.size(), 3u);
  EXPECT_EQ(back->rows[1].work_kj, 0.2);
  EXPECT_EQ(back->route_id, "flat");
  EXPECT_TRUE(std::filesystem::exists(session_path(recorder, "jsonl")));
}

// A failed or short write leaves no half row in the file and counts nothing;
// the next row lands on a line of its own.
TEST_F(RideRecorderTest, failed_row_write_is_cut_back_and_not_counted) {
  RideRecorder recorder = fresh();
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0, 200.0), {}));
  const auto good_size = std::filesystem::file_size(session_path(recorder, "csv"));

  recorder.calls = &FailingWrites::calls();
  for (std::size_t budget : {std::size_t{0}, std::size_t{40}}) {
    FailingWrites::budget = budget;
    auto failed = append_ride_row(recorder, row_at(t0 + 1000, 300.0), {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::no_space_on_device);
    EXPECT_EQ(std::filesystem::file_size(session_path(recorder, "csv")), good_size);
    EXPECT_EQ(recorder.csv_row_count, 1u);
    EXPECT_EQ(recorder.rows.size(), 1u);
    EXPECT_EQ(recorder.summary.power.count, 1u);
    EXPECT_DOUBLE_EQ(recorder.work_j, 200.0);
  }

  recorder.calls = &system_file_calls();
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 2000, 300.0), {}));
  auto back = read_ride_csv(session_path(recorder, "csv"), "x");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->rows.size(), 2u);
  EXPECT_EQ(back->rows[1].timestamp_ms, t0 + 2000);
  EXPECT_EQ(back->rows[1].work_kj, 0.5);
}

TEST_F(RideRecorderTest, reopening_a_torn_csv_drops_the_torn_row) {
  RideRecorder recorder = fresh();
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0, 200.0), {}));
  ASSERT_TRUE(close_recording_files(recorder));
  {
    std::ofstream torn(session_path(recorder, "csv"), std::ios::app | std::ios::binary);
    torn << "1740788131000,2025-03-01T08:15:31.000+08:00,1,20";  // a crash mid-row
  }
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 2000, 210.0), {}));
  auto back = read_ride_csv(session_path(recorder, "csv"), "x");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->rows.size(), 2u);
  EXPECT_EQ(back->rows[1].power_w, 210.0);
}

// A process killed in the middle of a ride leaves every row it wrote readable,
// and the next session starts beside it.
TEST_F(RideRecorderTest, rows_written_before_a_kill_read_back) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RideRecorder recorder = fresh();
    arm_recording(recorder);
    for (int i = 0; i < 40; ++i) {
      if (!append_ride_row(recorder, row_at(t0 + i * 1000, 200.0), {})) _exit(2);
    }
    raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto back = read_ride_csv(dir_.path() / "session-2025-03-01_08-15-30.csv", "x");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rows.size(), 40u);
  EXPECT_EQ(start_recorder_session(dir_.path(), t0).recorder.session_id, "session-2025-03-01_08-15-31");
}

TEST_F(RideRecorderTest, memory_keeps_at_most_the_cap_while_the_file_grows) {
  RideRecorder recorder = fresh();
  for (std::size_t i = 0; i < max_kept_rows + 2; ++i) {
    ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + static_cast<std::int64_t>(i) * 1000, 100.0), {}));
  }
  EXPECT_EQ(recorder.rows.size(), max_kept_rows);
  EXPECT_EQ(recorder.csv_row_count, max_kept_rows + 2);
  EXPECT_EQ(recorder.summary.power.count, max_kept_rows + 2);

  // Parked and restored: every row counts, the cap holds in memory.
  recorder.armed = true;
  ASSERT_EQ(finish_recording(recorder, "flat"), true);
  auto restored = restore_pending_ride(dir_.path(), &history::read_back_ride);
  ASSERT_TRUE(restored);
  ASSERT_TRUE(*restored);
  RideRecorder& back = (*restored)->recorder;
  EXPECT_EQ(back.rows.size(), max_kept_rows);
  EXPECT_EQ(back.csv_row_count, max_kept_rows + 2);
  EXPECT_EQ(back.summary.power.count, max_kept_rows + 2);
  EXPECT_DOUBLE_EQ(back.work_j, recorder.work_j);
  // Its GPX re-reads the file and goes to the disk a piece at a time, atomically
  // and owner-only: byte for byte the export's text of every row.
  ASSERT_EQ(save_ride_gpx(back, flat_gpx()), true);
  const auto rows = read_ride_csv(session_path(back, "csv"), "flat");
  ASSERT_TRUE(rows);
  const auto expected = gpx::build_ride_gpx(rows->rows, flat_route(), back.session_id, 70.0);
  ASSERT_TRUE(expected);
  EXPECT_EQ(slurp(session_path(back, "gpx")), *expected);
  EXPECT_EQ(std::filesystem::status(session_path(back, "gpx")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// A parked ride far longer than the rows a recorder keeps restores under an
// address-space limit that the ride's rows, held whole, would pass many
// times over: the CSV streams through and only the kept rows stay.
TEST_F(RideRecorderTest, a_long_parked_ride_restores_without_holding_its_file) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes reserve more address space than any limit allows";
#else
  constexpr std::size_t ride_rows = 200'000;  // about 40 MB of CSV, 100 MB of rows held whole
  RideRecorder parked = fresh();
  {
    std::ofstream csv(session_path(parked, "csv"), std::ios::binary);
    std::string block = ride_csv_file_head();
    for (std::size_t i = 0; i < ride_rows; ++i) {
      append_ride_csv_record(block, row_at(t0 + static_cast<std::int64_t>(i) * 1000, 200.0), {});
      if (block.size() > 1'000'000) {
        csv << block;
        block.clear();
      }
    }
    csv << block;
  }
  arm_recording(parked);
  ASSERT_EQ(finish_recording(parked, "flat"), true);

  // Room for the rows a recorder keeps (28 800), far too little for 200 000.
  const auto facts = run_with_memory_headroom(std::size_t{96} << 20, [&]() -> std::optional<std::string> {
    const auto restored = restore_pending_ride(dir_.path(), &history::read_back_ride);
    if (!restored || !*restored) return std::nullopt;
    const RideRecorder& back = (*restored)->recorder;
    return std::to_string(back.rows.size()) + " " + std::to_string(back.csv_row_count) + " " +
           std::to_string(back.summary.power.count) + " " + plain_decimal_text(back.total_distance_km);
  });
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(*facts, std::to_string(max_kept_rows) + " " + std::to_string(ride_rows) + " " +
                        std::to_string(ride_rows) + " " +
                        plain_decimal_text(static_cast<double>(ride_rows - 1) / 100.0));
#endif
}

// A GPX built from the file, whose rows lack their timestamps: the rows that
// take part are counted first, then placed one second apart.
TEST_F(RideRecorderTest, a_gpx_from_the_file_places_rows_without_timestamps) {
  RideRecorder recorder = fresh();
  std::string csv = ride_csv_file_head();
  for (int i = 0; i < 3; ++i) {
    RideRow row = row_at(t0 + i * 1000, 200.0);
    row.timestamp_ms.reset();
    append_ride_csv_record(csv, row, {});
  }
  ASSERT_TRUE(write_file_atomic(session_path(recorder, "csv"), csv));
  recorder.csv_row_count = 3;  // none of them kept in memory
  const auto gpx = gpx::current_ride_gpx(recorder, flat_route(), 70.0)();
  ASSERT_TRUE(gpx && *gpx);
  std::string text;
  std::string piece;
  for (bool more = true; more; text += piece) {
    piece.clear();
    more = (**gpx)(piece).value();
  }
  std::size_t points = 0;
  for (auto at = text.find("<trkpt"); at != std::string::npos; at = text.find("<trkpt", at + 1)) ++points;
  EXPECT_EQ(points, 3u);
}

TEST_F(RideRecorderTest, packets_are_logged_only_while_recording) {
  RideRecorder recorder = fresh();
  sensors::PacketRecord packet{R"({"sensor":"heart","ts":1740788130000})", {800.0, 810.0}};
  ASSERT_TRUE(record_packet(recorder, packet, t0, false));
  EXPECT_FALSE(std::filesystem::exists(session_path(recorder, "jsonl")));
  EXPECT_EQ(recorder.packet_count, 0u);

  ASSERT_TRUE(record_packet(recorder, packet, t0 + 500, true));
  ASSERT_TRUE(record_packet(recorder, packet, t0 + 900, true));
  EXPECT_EQ(recorder.start_ms, t0 + 500);
  EXPECT_EQ(recorder.packet_count, 2u);
  EXPECT_EQ(recorder.rr_intervals_ms.size(), 4u);
  ASSERT_TRUE(close_recording_files(recorder));
  EXPECT_EQ(slurp(session_path(recorder, "jsonl")),
            "{\"sensor\":\"heart\",\"ts\":1740788130000}\n{\"sensor\":\"heart\",\"ts\":1740788130000}\n");
  // The CSV was opened with its header even though no row came.
  EXPECT_EQ(slurp(session_path(recorder, "csv")), ride_csv_file_head());
}

TEST_F(RideRecorderTest, each_row_takes_the_buffered_packets_to_the_disk) {
  RideRecorder recorder = fresh();
  sensors::PacketRecord packet{R"({"sensor":"heart","ts":1740788130000})", {800.0}};
  const std::string line = packet.record_text + "\n";
  ASSERT_TRUE(record_packet(recorder, packet, t0, true));
  ASSERT_TRUE(record_packet(recorder, packet, t0 + 400, true));
  EXPECT_EQ(std::filesystem::file_size(session_path(recorder, "jsonl")), 0u);  // still buffered

  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 1000, 200.0), {}));
  EXPECT_EQ(slurp(session_path(recorder, "jsonl")), line + line);
  ASSERT_TRUE(record_packet(recorder, packet, t0 + 1400, true));
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 2000, 200.0), {}));
  EXPECT_EQ(slurp(session_path(recorder, "jsonl")), line + line + line);
  EXPECT_EQ(recorder.packet_count, 3u);
}

// A full disk mid-ride: the recorder reports the failure, keeps the raw-log
// lines it accepted (the count never goes back), and once space returns every
// accepted line and the next rows reach the files and the failure clears.
TEST_F(RideRecorderTest, a_full_disk_loses_no_accepted_packet_and_clears_when_space_returns) {
  RideRecorder recorder = fresh();
  arm_recording(recorder);
  sensors::PacketRecord packet{"{\"rawHex\":\"" + std::string(200, 'A') + "\"}", {}};
  ASSERT_TRUE(record_packet(recorder, packet, t0, true));
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0, 200.0), {}));
  EXPECT_FALSE(recorder.write_failed);

  recorder.calls = &FailingWrites::calls();
  FailingWrites::budget = 100;  // part of the next write reaches the disk
  std::expected<void, std::error_code> result;
  for (int i = 0; i < 60 && result; ++i) result = record_packet(recorder, packet, t0 + 500, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_space_on_device);
  EXPECT_TRUE(recorder.write_failed);
  const std::uint64_t accepted = recorder.packet_count;
  EXPECT_GT(accepted, 1u);
  EXPECT_FALSE(append_ride_row(recorder, row_at(t0 + 1000, 200.0), {}));
  EXPECT_FALSE(finish_recording(recorder, "flat"));  // the ride stays open, nothing is dropped
  EXPECT_TRUE(recorder.armed);
  EXPECT_EQ(recorder.packet_count, accepted);
  EXPECT_EQ(recorder.csv_row_count, 1u);
  const std::string log_before = slurp(session_path(recorder, "jsonl"));
  EXPECT_EQ(std::count(log_before.begin(), log_before.end(), '\n'), 1);  // whole lines only

  recorder.calls = &system_file_calls();
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 2000, 200.0), {}));
  EXPECT_FALSE(recorder.write_failed);
  ASSERT_TRUE(record_packet(recorder, packet, t0 + 2500, true));
  ASSERT_EQ(finish_recording(recorder, "flat"), true);
  EXPECT_EQ(recorder.packet_count, accepted + 1);
  const std::string log = slurp(session_path(recorder, "jsonl"));
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(log.begin(), log.end(), '\n')), accepted + 1);
  auto back = read_ride_csv(session_path(recorder, "csv"), "x");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rows.size(), 2u);
}

// While the disk stays full the waiting lines are bounded: packets past the
// bound are neither kept nor counted; a discard still goes through.
TEST_F(RideRecorderTest, the_lines_waiting_for_a_full_disk_are_bounded) {
  RideRecorder recorder = fresh();
  const sensors::PacketRecord packet{std::string(1000, 'x'), {}};
  ASSERT_TRUE(open_recording_files(recorder));  // the header goes to the disk before it fills
  recorder.calls = &FailingWrites::calls();
  FailingWrites::budget = 0;
  ASSERT_FALSE(append_ride_row(recorder, row_at(t0, 200.0), {}));
  for (std::size_t i = 0; i < 3 * jsonl_backlog_limit / 1000; ++i)
    (void)record_packet(recorder, packet, t0, true);
  EXPECT_LE(recorder.jsonl->buffer.size(), jsonl_backlog_limit + packet.record_text.size() + 1);
  EXPECT_EQ(recorder.packet_count * (packet.record_text.size() + 1), recorder.jsonl->buffer.size());
  // Discarding needs no space: the waiting lines go with the files.
  ASSERT_TRUE(discard_recording(recorder));
  EXPECT_FALSE(std::filesystem::exists(session_path(recorder, "jsonl")));
  recorder.calls = &system_file_calls();
}

// While disk work holds the files lent, the packets that come meanwhile
// wait under the same bound; the lines kept reach the log with the next row.
TEST_F(RideRecorderTest, the_lines_waiting_for_lent_files_are_bounded) {
  RideRecorder recorder = fresh();
  const sensors::PacketRecord packet{std::string(1000, 'x'), {}};
  ASSERT_TRUE(open_recording_files(recorder));
  LentRowWrite write = lend_row_write(recorder, row_at(t0, 200.0), {});
  for (std::size_t i = 0; i < 3 * jsonl_backlog_limit / 1000; ++i)
    (void)record_packet(recorder, packet, t0, true);
  EXPECT_LE(recorder.jsonl->buffer.size(), jsonl_backlog_limit + packet.record_text.size() + 1);
  EXPECT_EQ(recorder.packet_count * (packet.record_text.size() + 1), recorder.jsonl->buffer.size());
  write_lent_row(write);
  ASSERT_TRUE(settle_row_write(recorder, std::move(write)));
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 1000, 200.0), {}));
  const std::string log = slurp(session_path(recorder, "jsonl"));
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(log.begin(), log.end(), '\n')), recorder.packet_count);
}

// The raw log reaches the disk before the row of its second: a kill between
// the two writes never leaves a row whose packets are missing.
TEST_F(RideRecorderTest, the_raw_log_is_written_before_the_row) {
  static std::vector<std::string> written_files;
  struct NamingWrites {
    static ssize_t write(int fd, const void* data, size_t size) {
      std::error_code ec;
      written_files.push_back(
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).extension().string());
      return ::write(fd, data, size);
    }
  };
  static const FileCalls naming = [] {
    FileCalls c = system_file_calls();
    c.write = &NamingWrites::write;
    return c;
  }();
  RideRecorder recorder = fresh();
  recorder.calls = &naming;
  ASSERT_TRUE(record_packet(recorder, {R"({"sensor":"heart"})", {}}, t0, true));
  written_files.clear();
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 1000, 200.0), {}));
  EXPECT_EQ(written_files, (std::vector<std::string>{".jsonl", ".csv"}));
}

// A session file's name lives in its folder: each file a ride makes (the
// CSV at its first row, the raw log at its first lines) has its folder
// flushed once, so that a power cut keeps it; later rows flush no folder.
TEST_F(RideRecorderTest, each_new_session_file_flushes_its_folder_once) {
  static int folder_flushes = 0;
  struct FolderFlushes {
    static int full_sync(int fd) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) ++folder_flushes;
      return ::fsync(fd);
    }
  };
  static const FileCalls counting = [] {
    FileCalls c = system_file_calls();
    c.full_sync = &FolderFlushes::full_sync;
    return c;
  }();
  RideRecorder recorder = fresh();
  recorder.calls = &counting;
  folder_flushes = 0;
  ASSERT_TRUE(record_packet(recorder, {R"({"sensor":"heart"})", {}}, t0, true));
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 1000, 200.0), {}));
  EXPECT_EQ(folder_flushes, 2);
  ASSERT_TRUE(record_packet(recorder, {R"({"sensor":"heart"})", {}}, t0 + 1500, true));
  ASSERT_TRUE(append_ride_row(recorder, row_at(t0 + 2000, 200.0), {}));
  EXPECT_EQ(folder_flushes, 2);
}

TEST_F(RideRecorderTest, finish_parks_the_ride_and_restore_brings_it_back) {
  RideRecorder recorder = fresh();
  EXPECT_EQ(finish_recording(recorder, "flat"), false);  // not armed: nothing written
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending-ride.json"));

  arm_recording(recorder);
  ASSERT_EQ(finish_recording(recorder, "flat"), true);
  EXPECT_EQ(
      slurp(dir_.path() / "pending-ride.json"),
      "{\"session_id\":\"session-2025-03-01_08-15-30\",\"route\":\"flat\",\"started\":null,\"packets\":0,"
      "\"repeat_route\":false,\"end_distance\":null}");
  EXPECT_TRUE(recorder.pending_save);
  EXPECT_FALSE(recorder.armed);

  // No CSV was ever written: restored as pending with no rows.
  auto restored = restore_pending_ride(dir_.path(), &history::read_back_ride);
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->route_id, "flat");
  EXPECT_TRUE((*restored)->recorder.pending_save);
  EXPECT_TRUE((*restored)->recorder.rows.empty());

  RideRecorder with_rows = start_recorder_session(dir_.path(), t0 + 60000).recorder;
  arm_recording(with_rows);
  with_rows.repeat_route = true;
  with_rows.end_distance_km = 10.0;
  ASSERT_TRUE(append_ride_row(with_rows, row_at(t0 + 60000, 150.0), {}));
  with_rows.start_ms = t0 + 60000;
  ASSERT_EQ(finish_recording(with_rows, "flat"), true);
  auto again = restore_pending_ride(dir_.path(), &history::read_back_ride);
  ASSERT_TRUE(again && *again);
  const RideRecorder& back = (*again)->recorder;
  EXPECT_EQ(back.session_id, with_rows.session_id);
  EXPECT_EQ(back.csv_row_count, 1u);
  EXPECT_EQ(back.start_ms, t0 + 60000);
  EXPECT_TRUE(back.repeat_route);
  EXPECT_EQ(back.end_distance_km, 10.0);
  EXPECT_DOUBLE_EQ(back.total_distance_km, 0.6);
}

// The bytes this process has read so far ("rchar" of /proc/self/io).
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// The start reads of a parked ride what it shows: its CSV, not its raw log,
// however large (here 64 MiB holding no line of the program's form).
TEST_F(RideRecorderTest, a_parked_ride_restores_without_reading_its_raw_log) {
  RideRecorder parked = fresh();
  arm_recording(parked);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_ride_row(parked, row_at(t0 + i * 1000, 200.0), {}));
  ASSERT_EQ(finish_recording(parked, "flat"), true);
  std::filesystem::resize_file(session_path(parked, "jsonl"), std::uint64_t{64} << 20);
  const std::uint64_t before = bytes_read_so_far();
  const auto restored = restore_pending_ride(dir_.path(), &history::read_back_ride);
  const std::uint64_t read = bytes_read_so_far() - before;
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->recorder.csv_row_count, 3u);
  EXPECT_LT(read, std::uint64_t{1} << 20);
}

TEST_F(RideRecorderTest, unreadable_pending_rides_are_reported) {
  EXPECT_EQ(restore_pending_ride(dir_.path(), &history::read_back_ride),
            std::nullopt);  // none: nothing to report
  struct Case {
    std::string_view text;
    std::string_view error_part;
  };
  for (const Case& c : {Case{"{\"session_id\":\"bad\",\"route\":\"r\",\"packets\":0,\"repeat_route\":false}",
                             "无效待保存记录编号"},
                        Case{"[1]", "expected struct PendingRide"},
                        Case{"{\"route\":\"r\"}", "missing field `session_id`"}, Case{"{not json", "line"}}) {
    ASSERT_TRUE(write_file_atomic(dir_.path() / "pending-ride.json", c.text));
    auto restored = restore_pending_ride(dir_.path(), &history::read_back_ride);
    ASSERT_FALSE(restored) << c.text;
    EXPECT_NE(restored.error().reason.find(c.error_part), std::string::npos) << restored.error().reason;
    EXPECT_EQ(restored.error().file, dir_.path() / "pending-ride.json");
    EXPECT_TRUE(restored.error().damaged);
  }
}

TEST_F(RideRecorderTest, save_and_discard) {
  RideRecorder empty = fresh();
  arm_recording(empty);
  ASSERT_TRUE(finish_recording(empty, "flat"));
  EXPECT_EQ(save_ride_gpx(empty, flat_gpx()), false);  // no track point
  EXPECT_FALSE(empty.finished);
  ASSERT_TRUE(discard_recording(empty));  // no files at all is fine
  EXPECT_TRUE(empty.finished);
  EXPECT_FALSE(empty.pending_save);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending-ride.json"));

  RideRecorder ride = start_recorder_session(dir_.path(), t0 + 5000).recorder;
  arm_recording(ride);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(append_ride_row(ride, row_at(t0 + 5000 + i * 1000, 200.0), {}));
  ASSERT_TRUE(finish_recording(ride, "flat"));
  EXPECT_EQ(save_ride_gpx(ride, flat_gpx()), true);
  EXPECT_TRUE(ride.finished);
  EXPECT_TRUE(std::filesystem::exists(session_path(ride, "gpx")));
  std::filesystem::remove(session_path(ride, "gpx"));
  EXPECT_EQ(save_ride_gpx(ride, flat_gpx()), true);  // already finished: no new write
  EXPECT_FALSE(std::filesystem::exists(session_path(ride, "gpx")));

  RideRecorder discarded = start_recorder_session(dir_.path(), t0 + 20000).recorder;
  arm_recording(discarded);
  ASSERT_TRUE(append_ride_row(discarded, row_at(t0 + 20000, 200.0), {}));
  ASSERT_TRUE(finish_recording(discarded, "flat"));
  ASSERT_TRUE(discard_recording(discarded));
  EXPECT_FALSE(std::filesystem::exists(session_path(discarded, "csv")));
  EXPECT_FALSE(std::filesystem::exists(session_path(discarded, "jsonl")));
}

TEST_F(RideRecorderTest, save_session_gpx_writes_only_open_sessions) {
  RideRecorder ride = fresh();
  arm_recording(ride);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_ride_row(ride, row_at(t0 + i * 1000, 200.0), {}));
  ASSERT_TRUE(save_session_gpx(ride, flat_gpx()));
  EXPECT_TRUE(std::filesystem::exists(session_path(ride, "gpx")));
  EXPECT_FALSE(ride.csv || ride.jsonl);
  EXPECT_FALSE(ride.finished);

  RideRecorder parked = start_recorder_session(dir_.path(), t0 + 10000).recorder;
  arm_recording(parked);
  ASSERT_TRUE(append_ride_row(parked, row_at(t0 + 10000, 200.0), {}));
  ASSERT_TRUE(finish_recording(parked, "flat"));
  ASSERT_TRUE(save_session_gpx(parked, flat_gpx()));
  EXPECT_FALSE(std::filesystem::exists(session_path(parked, "gpx")));
}

}  // namespace
}  // namespace torvi::recorder
