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

class StoredRideTest : public ::testing::Test {
 protected:
  // A CSV of three rows whose rr_ms values are 279, 812.36 and 2000 ms.
  void write_csv(std::string_view route_id = "") {
    std::string file = recorder::ride_csv_file_head();
    for (double rr : {279.0, 812.36, 2000.0}) {
      RideRow row;
      row.timestamp_ms = 1740787200000;
      row.rr_ms = rr;
      recorder::append_ride_csv_record(file, row, {.route_id = std::string(route_id)});
    }
    std::ofstream(dir_.path() / (std::string(stem) + ".csv"), std::ios::binary) << file;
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
  const auto line = [](int rr) {
    return R"({"characteristic":"2a37","decoded":{"rr":[)" + std::to_string(rr) + "]}}\n";
  };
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
  write_csv();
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
  std::ofstream(dir.path() / (std::string(stem) + ".csv"), std::ios::binary)
      << recorder::ride_csv_file_head();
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
  const auto line = [](int rr) {
    return R"({"characteristic":"2a37","decoded":{"rr":[)" + std::to_string(rr) + "]}}\n";
  };
  std::string log = line(500) + R"({"characteristic":"2a37","decoded":{"rr":[600]},"pad":")" +
                    std::string(max_log_line_bytes, 'x') + "\"}\n";
  std::vector<double> expected = {500.0};
  for (int i = 0; i < 20000; ++i) {
    log += line(700 + i % 1000);
    expected.push_back(700 + i % 1000);
  }
  std::ofstream(dir.path() / (std::string(stem) + ".jsonl"), std::ios::binary) << log;
  std::ofstream(dir.path() / (std::string(stem) + ".csv"), std::ios::binary)
      << recorder::ride_csv_file_head();
  auto reader = StoredRideReader::open(dir.path(), std::string(stem) + ".csv");
  ASSERT_TRUE(reader.has_value());
  RideRow row;
  EXPECT_EQ(reader->next(row), false);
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
