#include "app/history/stored_ride.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/recorder/ride_csv.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::history {
namespace {

using recorder::RideRow;

constexpr const char* stem = "session-2025-03-01_08-00-00";
const std::filesystem::path fixtures = TORVI_SOURCE_DIR "/tests/history/fixtures";

// A CSV of `rows` rows of a ride, the first ones with the RR intervals
// `rr_ms`: the seconds a ride's intervals may fill.
std::string ride_csv(std::size_t rows, std::initializer_list<double> rr_ms = {},
                     std::string_view route_id = "") {
  std::string file = recorder::ride_csv_file_head();
  const double* rr = rr_ms.begin();
  for (std::size_t i = 0; i < rows; ++i) {
    RideRow row;
    row.timestamp_ms = 1740787200000 + static_cast<std::int64_t>(i) * 1000;
    if (rr != rr_ms.end()) row.rr_ms = *rr++;
    recorder::append_ride_csv_record(file, row, {.route_id = std::string(route_id)});
  }
  return file;
}

// A raw-log line of a heart-rate notification with the intervals `rr`.
std::string heart_line(const std::vector<int>& rr) {
  std::string line = R"({"characteristic":"2a37","decoded":{"rr":[)";
  for (std::size_t i = 0; i < rr.size(); ++i) line += (i > 0 ? "," : "") + std::to_string(rr[i]);
  return line + "]}}\n";
}

class StoredRideTest : public ::testing::Test {
 protected:
  // A CSV whose first three rows hold the rr_ms values 279, 812.36 and 2000
  // ms, of `rows` rows in all.
  void write_csv(std::string_view route_id = "", std::size_t rows = 3) {
    std::ofstream(dir_.path() / (std::string(stem) + ".csv"), std::ios::binary)
        << ride_csv(rows, {279.0, 812.36, 2000.0}, route_id);
  }
  void copy_log() {
    std::filesystem::copy_file(fixtures / (std::string(stem) + ".jsonl"),
                               dir_.path() / (std::string(stem) + ".jsonl"));
  }
  std::expected<StoredRide, std::error_code> load() {
    return load_stored_ride(dir_.path(), std::string(stem) + ".csv", "jietaisi");
  }

  TempDir dir_;
};

TEST_F(StoredRideTest, intervals_come_from_the_heart_rate_lines_of_the_log) {
  write_csv("gpx-home");
  copy_log();
  const auto ride = load();
  ASSERT_TRUE(ride.has_value());
  EXPECT_EQ(ride->rows.size(), 3u);
  EXPECT_EQ(ride->route_id, "gpx-home");
  // Upper-case and long characteristic ids, non-JSON and non-UTF-8 lines, other
  // sensors, texts, nulls, booleans and values out of range add nothing.
  EXPECT_EQ(ride->rr_intervals_ms,
            (std::vector<double>{812.4, 2000.0, 900.0, 950.0, 280.0, 2000.0, 800.0, 1000.0}));
}

TEST_F(StoredRideTest, without_a_log_the_rows_rr_values_stand_in_unrounded) {
  write_csv();
  const auto ride = load();
  ASSERT_TRUE(ride.has_value());
  EXPECT_EQ(ride->route_id, "jietaisi");
  EXPECT_EQ(ride->rr_intervals_ms, (std::vector<double>{812.36, 2000.0}));
}

TEST_F(StoredRideTest, a_log_that_cannot_be_opened_falls_back_to_the_rows) {
  // A link to itself: opening fails with ELOOP, also for root.
  write_csv();
  const auto log = dir_.path() / (std::string(stem) + ".jsonl");
  std::filesystem::create_symlink(log, log);
  const auto ride = load();
  ASSERT_TRUE(ride.has_value());
  EXPECT_EQ(ride->rr_intervals_ms, (std::vector<double>{812.36, 2000.0}));
}

TEST_F(StoredRideTest, an_empty_log_stands_even_without_intervals) {
  write_csv();
  std::ofstream(dir_.path() / (std::string(stem) + ".jsonl"));
  const auto ride = load();
  ASSERT_TRUE(ride.has_value());
  EXPECT_TRUE(ride->rr_intervals_ms.empty());
}

TEST_F(StoredRideTest, a_missing_csv_fails_even_when_the_log_exists) {
  copy_log();
  const auto ride = load();
  ASSERT_FALSE(ride.has_value());
  EXPECT_TRUE(is_not_found(ride.error()));
}

// Every interval of the log is read, the late ones of a long ride too, up to
// the bound of a ride's files: a log larger than any ride is not read at all,
// and the rows' intervals stand in.
TEST_F(StoredRideTest, every_interval_of_the_log_is_read_within_the_bound_of_a_ride_file) {
  const auto line = [](int rr) { return heart_line({rr}); };
  struct Case {
    const char* name;
    std::string head;           // the log's first bytes
    std::uint64_t hole_to = 0;  // zeros up to this length (sparse), then `tail`
    std::string tail;
    std::vector<double> expected;
  };
  // More than a ride being recorded keeps, the last ones unlike the first.
  std::string many;
  std::vector<double> all;
  for (std::size_t i = 0; i < recorder::max_kept_rr + 6000; ++i) {
    const int rr = i < recorder::max_kept_rr ? 500 + static_cast<int>(i % 500) : 1500;
    many += line(rr);
    all.push_back(rr);
  }
  const Case cases[] = {
      {"more intervals than a ride being recorded keeps", many, 0, "", all},
      {"an interval far into the log", line(500), std::uint64_t{200} << 20, "\n" + line(600), {500.0, 600.0}},
      {"a log larger than any ride", line(500), max_ride_file_bytes, "\n" + line(600), {812.36, 2000.0}},
  };
  // Seconds enough for them all.
  write_csv("", (recorder::max_kept_rr + 6000) / 4);
  const auto log = dir_.path() / (std::string(stem) + ".jsonl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(log, std::ios::binary | std::ios::trunc);
      out << c.head;
    }
    if (c.hole_to > 0) {
      std::filesystem::resize_file(log, c.hole_to);
      std::ofstream(log, std::ios::binary | std::ios::app) << c.tail;
    }
    const auto ride = load();
    ASSERT_TRUE(ride.has_value());
    EXPECT_EQ(ride->rr_intervals_ms, c.expected);
  }
}

// A review gives every interval a heart and its strap can give, and no more:
// a line with more than one notification carries is skipped, and a log with
// more than five a recorded second is cut there; a long ride of the trials
// keeps all of its intervals.
TEST_F(StoredRideTest, intervals_beyond_what_a_heart_and_a_notification_can_give_are_not_read) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::string log;
    std::size_t expected;  // the intervals read
  };
  const std::vector<int> full_line(max_rr_per_log_line, 800);
  std::vector<int> overfull_line(max_rr_per_log_line + 1, 800);
  std::string real_ride;  // 56 156 intervals in 24 000 seconds, up to three a line
  for (std::size_t n = 0; n < 56156; n += 3)
    real_ride += heart_line(std::vector<int>(std::min<std::size_t>(3, 56156 - n), 720));
  std::string many_a_second;  // six a second
  for (int i = 0; i < 100; ++i) many_a_second += heart_line({300, 300, 300, 300, 300, 300});
  const Case cases[] = {
      {"a line of as many as a notification carries", 100, heart_line(full_line), max_rr_per_log_line},
      {"a line of one more, between two others", 100,
       heart_line({500}) + heart_line(overfull_line) + heart_line({600}), 2},
      {"more than five a recorded second", 100, many_a_second, 500},
      {"a long ride of the trials", 24000, real_ride, 56156},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_csv("", c.rows);
    std::ofstream(dir_.path() / (std::string(stem) + ".jsonl"), std::ios::binary | std::ios::trunc) << c.log;
    const auto ride = load();
    ASSERT_TRUE(ride.has_value());
    EXPECT_EQ(ride->rr_intervals_ms.size(), c.expected);
  }
}

// Without a log, the rows' intervals are those read with the rows: the CSV is
// read once, and what became of it afterwards changes nothing.
TEST_F(StoredRideTest, without_a_log_the_rows_intervals_come_from_the_one_read_of_the_csv) {
  write_csv();
  auto reader = StoredRideReader::open(dir_.path(), std::string(stem) + ".csv", recorder::RideRowValues::all,
                                       RrIntervals::wanted);
  ASSERT_TRUE(reader.has_value());
  RideRow row;
  while (reader->next(row).value_or(false)) {
  }
  std::filesystem::remove(dir_.path() / (std::string(stem) + ".csv"));
  StoredRrReader intervals = reader->rr_intervals();
  std::vector<double> rr;
  while (intervals.next(rr)) {
  }
  EXPECT_EQ(rr, (std::vector<double>{812.36, 2000.0}));
}

TEST(LogLine, long_lines_and_lines_across_buffer_ends_are_read_whole) {
  TempDir dir;
  std::string log;
  const std::string padding(20000, 'x');
  for (int i = 0; i < 500; ++i) {
    log += R"({"characteristic":"2a37","decoded":{"rr":[)" + std::to_string(500 + i) + "]}";
    if (i % 100 == 7) log += R"(,"pad":")" + padding + "\"";
    log += "}\n";
  }
  std::ofstream(dir.path() / (std::string(stem) + ".jsonl"), std::ios::binary) << log;
  std::ofstream(dir.path() / (std::string(stem) + ".csv"), std::ios::binary) << ride_csv(500);
  const auto ride = load_stored_ride(dir.path(), std::string(stem) + ".csv", "x");
  ASSERT_TRUE(ride.has_value());
  ASSERT_EQ(ride->rr_intervals_ms.size(), 500u);
  EXPECT_EQ(ride->rr_intervals_ms.front(), 500.0);
  EXPECT_EQ(ride->rr_intervals_ms.back(), 999.0);
}

// The intervals come a piece at a time, and a line past the length bound is
// skipped without being held, with a warning naming the log and the line.
TEST(LogLine, an_over_long_line_is_skipped_and_the_intervals_come_in_pieces) {
  TempDir dir;
  const auto line = [](int rr) { return heart_line({rr}); };
  std::string log = line(500) + R"({"characteristic":"2a37","decoded":{"rr":[600]},"pad":")" +
                    std::string(max_log_line_bytes, 'x') + "\"}\n";
  std::vector<double> expected = {500.0};
  for (int i = 0; i < 20000; ++i) {
    log += line(700 + i % 1000);
    expected.push_back(700 + i % 1000);
  }
  std::ofstream(dir.path() / (std::string(stem) + ".jsonl"), std::ios::binary) << log;
  std::ofstream(dir.path() / (std::string(stem) + ".csv"), std::ios::binary) << ride_csv(expected.size());
  auto reader = StoredRideReader::open(dir.path(), std::string(stem) + ".csv");
  ASSERT_TRUE(reader.has_value());
  RideRow row;
  while (reader->next(row).value_or(false)) {
  }
  log::install(*log::parse_filter("torvi::history=warn"), false);
  ::testing::internal::CaptureStderr();
  StoredRrReader intervals = reader->rr_intervals();
  std::vector<double> rr;
  std::size_t pieces = 0;
  for (bool more = true; more; ++pieces) {
    std::vector<double> piece;
    more = intervals.next(piece);
    rr.insert(rr.end(), piece.begin(), piece.end());
  }
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  log::install(*log::parse_filter("torvi::history=error"), false);
  EXPECT_EQ(rr, expected);
  EXPECT_GT(pieces, 5u);
  EXPECT_NE(warnings.find("Skipped an over-long line of a ride log"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find(std::string(stem) + ".jsonl"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("line=2"), std::string::npos) << warnings;
}

}  // namespace
}  // namespace torvi::history
