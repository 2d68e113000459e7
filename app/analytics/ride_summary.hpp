// The rider's training profile and the summary of one recorded ride.
//
// Every analytics view reads rides through their summaries: a handful of
// numbers per ride (mean and normalized power, work, zone seconds, the best
// mean powers of twelve durations) computed once from the ride's one-second
// rows and cached in "analytics-index.json". The summary is pure: the caller
// supplies the rows, the file facts and the names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/recorder/ride_row.hpp"
#include "app/support/rider_profile.hpp"

namespace torvi::analytics {

struct TrainingProfile {
  double ftp = rider_profile::default_ftp_w;            // W
  double weight = rider_profile::default_weight_kg;     // kg
  double max_hr = rider_profile::default_max_hr_bpm;    // bpm
  double rest_hr = rider_profile::default_rest_hr_bpm;  // bpm
  bool operator==(const TrainingProfile&) const = default;
};

// The rider profile's four numbers, clamped to plausible ranges (the resting
// heart rate at least 30 below the maximum).
TrainingProfile training_profile(const RiderProfile& profile);

// The durations of the power profile, seconds; slot i of `CachedRide::mmp` belongs to slot i here.
inline constexpr std::array<std::uint32_t, 12> profile_durations_s = {1,   5,   15,  30,  60,   120,
                                                                      180, 300, 600, 900, 1200, 3600};
inline constexpr std::size_t zone_count = 7;

// Power zone upper bounds as fractions of FTP; zone 7 is open above.
inline constexpr std::array<double, zone_count - 1> zone_upper_ftp_ratio = {0.55, 0.75, 0.90,
                                                                            1.05, 1.20, 1.50};

// A ride needs this many rows to be summarised.
inline constexpr std::size_t min_summary_rows = 30;

struct CachedRide {
  std::uint64_t size = 0;      // CSV size in bytes when summarised
  std::uint64_t mtime_ms = 0;  // CSV modification time, Unix ms (0 = unknown)
  std::uint32_t ftp_key = 0;   // FTP of the zones, whole watts
  std::string session_id;
  std::int64_t start_ms = 0;
  std::string date;  // local "%Y-%m-%d" of start_ms
  std::string route_id;
  std::string route_name;
  std::uint64_t duration_s = 0;  // number of rows
  double distance_km = 0.0;      // step 0.01
  double climb_m = 0.0;          // whole metres
  std::optional<double> avg_power;
  std::optional<double> np_power;
  std::optional<double> avg_hr;
  std::optional<double> max_hr;
  double work_kj = 0.0;  // step 0.1
  std::array<std::uint64_t, zone_count> zone_seconds{};
  std::array<std::optional<std::uint32_t>, profile_durations_s.size()> mmp{};
  bool operator==(const CachedRide&) const = default;
};

// What the summary takes from outside the rows.
struct RideFileFacts {
  std::string_view file_name;  // "<session id>.csv"
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  double ftp = rider_profile::default_ftp_w;  // unrounded, for the zones
  std::string_view route_id;                  // as read with the rows
  std::string_view route_name;                // already looked up by the caller
};

// FTP rounded half away from zero, saturated to 32 bits: the cache key of the zones.
std::uint32_t ftp_key_of(double ftp);

// The summary of a ride, or none when it has fewer than 30 rows, a start
// outside the years 1970 … 9999 (local day from `utc_offset_s` at the
// start), or a distance or climb that is not a finite number.
std::optional<CachedRide> summarize_ride(std::span<const recorder::RideRow> rows, const RideFileFacts& facts,
                                         int (*utc_offset_s)(std::int64_t));

}  // namespace torvi::analytics
