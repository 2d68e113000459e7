// A ride a previous run left parked in a data folder, for the tests that start
// the program on one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/recorder/ride_csv.hpp"
#include "app/support/files.hpp"

namespace torvi {

inline constexpr std::string_view parked_session = "session-2025-03-01_08-15-30";

// A ride CSV of two rows, whose RR intervals are 800 and 810 ms.
inline void write_two_ride_rows(const std::filesystem::path& file) {
  std::string csv = recorder::ride_csv_file_head();
  for (int i = 0; i < 2; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = 1'740'788'130'000 + i * 1000;
    row.power_w = 200.0;
    row.rr_ms = 800.0 + i * 10;
    recorder::append_ride_csv_record(csv, row, {.route_id = "jietaisi"});
  }
  ASSERT_TRUE(write_file_atomic(file, csv));
}

// A parked ride of two rows, or only its record.
inline void seed_parked_ride(const std::filesystem::path& dir, bool with_csv) {
  ASSERT_TRUE(write_file_atomic(dir / "pending-ride.json",
                                R"({"session_id":")" + std::string(parked_session) +
                                    R"(","route":"jietaisi","started":1740788130000,"packets":0,)"
                                    R"("repeat_route":false,"end_distance":null})"));
  if (with_csv) write_two_ride_rows(dir / (std::string(parked_session) + ".csv"));
}

}  // namespace torvi
