// Reading a session CSV for its summary: only the six columns the summary
// uses, so that a cold cache over many rides spends its time on the rows and
// not on columns it throws away. The record rules are the full reader's
// (`recorder::RideCsvRecords`): a torn last record is dropped and a damaged
// one further up skipped, each with a warning.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "app/recorder/ride_csv.hpp"

namespace torvi::analytics {

// The rows with `timestamp_ms`, `power_w`, `heart_rate_bpm`, `route_km`,
// `total_distance_km` and `route_elev_m` set, and the ride's route id.
std::expected<recorder::RideCsv, std::error_code> read_summary_rows(const std::filesystem::path& path,
                                                                    std::string_view default_route_id);

}  // namespace torvi::analytics
