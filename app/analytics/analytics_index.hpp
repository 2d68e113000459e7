// The cache of ride summaries, "analytics-index.json" in the data directory.
//
// Summarising a ride means reading its whole CSV, so each summary is kept
// with the file's size, modification time and the FTP it was computed with,
// and recomputed only when one of them changes. The file is compact JSON in
// one fixed key order, read back strictly (a key given twice, a missing key
// or trailing text make the whole cache unreadable, and it is rebuilt), and
// rewritten only when an entry changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/analytics/ride_summary.hpp"
#include "app/support/rider_profile.hpp"

namespace torvi::analytics {

inline constexpr std::string_view index_file_name = "analytics-index.json";
inline constexpr std::uint32_t index_version = 1;

// CSV file name → summary, in byte order of the names (chronological for session names).
using RideIndex = std::map<std::string, CachedRide, std::less<>>;

// {"version":1,"entries":{...}} and one LF.
std::string serialize_index(const RideIndex& index);

// The entries of an index file, or none when the text is not exactly such a document.
std::optional<RideIndex> parse_index(std::string_view text);

// Route id → display name.
using RouteNames = std::map<std::string, std::string, std::less<>>;

struct IndexRequest {
  std::filesystem::path data_dir;
  RouteNames route_names;
  std::string default_route_id;
  double ftp = rider_profile::default_ftp_w;  // unrounded
  std::optional<std::string> active_session_id;
};

// The display name of a ride's route: its own entry, else the default route's, else "骑行记录".
std::string route_display_name(const RouteNames& names, std::string_view route_id,
                               std::string_view default_route_id);

// Brings the cache up to date with the recording CSVs of the data directory
// and returns the summaries in file-name order; only a failure to list the
// directory is an error. A failed cache write is ignored: the next call
// recomputes.
std::expected<std::vector<CachedRide>, std::error_code> refresh_analytics_index(const IndexRequest& request);

}  // namespace torvi::analytics
