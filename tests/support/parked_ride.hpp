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

// A parked ride of two rows, or only its record.
inline void seed_parked_ride(const std::filesystem::path& dir, bool with_csv) {
  ASSERT_TRUE(write_file_atomic(dir / "pending-ride.json",
                                R"({"session_id":")" + std::string(parked_session) +
                                    R"(","route":"jietaisi","started":1740788130000,"packets":0,)"
                                    R"("repeat_route":false,"end_distance":null})"));
  if (!with_csv) return;
  std::string csv = recorder::ride_csv_file_head();
  for (int i = 0; i < 2; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = 1'740'788'130'000 + i * 1000;
    row.power_w = 200.0;
    recorder::append_ride_csv_record(csv, row, {.route_id = "jietaisi"});
  }
  ASSERT_TRUE(write_file_atomic(dir / (std::string(parked_session) + ".csv"), csv));
}

}  // namespace torvi
