/*
 * Condenses the one-second rows of a ride into a CachedRide. summarize_ride settles the start and
 * local date first, then filters the rows in one pass into a power vector and running totals, and
 * last derives the power figures from that vector. Rows with missing or out-of-range power are
 * left out of the vector, so the power figures cover accepted samples only, while the duration
 * counts every row.
 */
#include "app/analytics/ride_summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "app/analytics/calendar.hpp"
#include "app/support/normalized_power.hpp"
#include "app/support/number_text.hpp"

namespace torvi::analytics {

namespace {

// Readings beyond these limits are skipped, not capped; the limits themselves pass, and so does 0
// W.
constexpr double max_power_w = 2000.0;
constexpr double min_heart_bpm = 35.0;
constexpr double max_heart_bpm = 230.0;

std::uint32_t saturate_u32(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

// The bounds are exclusive: with an FTP of 200 W, 150 W is exactly 0.75 and lands at index 2, the
// third zone.
std::size_t zone_of(double power_w, double ftp) {
  const double ratio = power_w / ftp;
  for (std::size_t zone = 0; zone < zone_upper_ftp_ratio.size(); ++zone) {
    if (ratio < zone_upper_ftp_ratio[zone]) return zone;
  }
  return zone_count - 1;
}

// Best mean powers from prefix sums: one pass over the samples per duration.
std::array<std::optional<std::uint32_t>, profile_durations_s.size()> best_mean_powers(
    std::span<const double> samples) {
  // prefix[k] is the sum of the first k samples, so a window's sum is one subtraction. Samples
  // 100, 200, 300 give 0, 100, 300, 600, and the last two add up to 600 − 100 = 500.
  std::vector<double> prefix(samples.size() + 1, 0.0);
  for (std::size_t i = 0; i < samples.size(); ++i) prefix[i + 1] = prefix[i] + samples[i];
  std::array<std::optional<std::uint32_t>, profile_durations_s.size()> mmp{};
  for (std::size_t slot = 0; slot < profile_durations_s.size(); ++slot) {
    const std::size_t d = profile_durations_s[slot];
    // Too few samples leave the slot empty instead of averaging over a shorter stretch.
    if (d > samples.size()) continue;
    double best_sum = 0.0;
    for (std::size_t end = d; end <= samples.size(); ++end)
      best_sum = std::max(best_sum, prefix[end] - prefix[end - d]);
    const double best = best_sum / static_cast<double>(d);
    // A best of zero also leaves the slot empty, so a ride without any pedalling sets no bests.
    if (best > 0.0) mmp[slot] = saturate_u32(round_half_away(best));
  }
  return mmp;
}

}  // namespace

TrainingProfile training_profile(const RiderProfile& profile) {
  TrainingProfile out;
  out.ftp = std::clamp(rider_profile::ftp_w(profile), 60.0, 550.0);
  out.weight = std::clamp(rider_profile::weight_kg(profile), 35.0, 160.0);
  out.max_hr = std::clamp(rider_profile::max_hr_bpm(profile), 130.0, 225.0);
  // Needs max_hr clamped first. That is at least 130, so the upper bound here is at least 100 and
  // cannot fall below 35, which std::clamp requires.
  out.rest_hr = std::clamp(rider_profile::rest_hr_bpm(profile), 35.0, out.max_hr - 30.0);
  return out;
}

std::uint32_t ftp_key_of(double ftp) { return saturate_u32(round_half_away(ftp)); }

std::optional<CachedRide> summarize_ride(std::span<const recorder::RideRow> rows, const RideFileFacts& facts,
                                         int (*utc_offset_s)(std::int64_t)) {
  if (rows.size() < min_summary_rows) return std::nullopt;

  CachedRide ride;
  ride.start_ms = static_cast<std::int64_t>(facts.mtime_ms);
  // The first row that has a timestamp sets the start; the file's modification time stands in when
  // none has one.
  for (const auto& row : rows) {
    if (row.timestamp_ms) {
      ride.start_ms = *row.timestamp_ms;
      break;
    }
  }
  // The offset is asked for the ride's start, not for now, so the date holds across
  // daylight-saving changes.
  const auto date = date_of_instant(ride.start_ms, utc_offset_s(ride.start_ms));
  if (!date) return std::nullopt;
  ride.date = date_text(*date);

  std::vector<double> power;
  power.reserve(rows.size());
  double heart_sum = 0.0;
  std::size_t heart_count = 0;
  double heart_max = 0.0;
  double distance = 0.0;
  double climb = 0.0;
  std::optional<double> last_elevation;
  for (const auto& row : rows) {
    if (row.power_w && std::isfinite(*row.power_w) && *row.power_w >= 0.0 && *row.power_w <= max_power_w) {
      power.push_back(*row.power_w + 0.0);  // -0 counts as 0
    }
    if (row.heart_rate_bpm && std::isfinite(*row.heart_rate_bpm) && *row.heart_rate_bpm >= min_heart_bpm &&
        *row.heart_rate_bpm <= max_heart_bpm) {
      heart_sum += *row.heart_rate_bpm;
      heart_max = std::max(heart_max, *row.heart_rate_bpm);
      ++heart_count;
    }
    // The choice between the two distance columns is made row by row. Taking the maximum means a
    // counter that falls back cannot shorten the ride.
    const auto& km = row.total_distance_km ? row.total_distance_km : row.route_km;
    if (km && !std::isnan(*km)) distance = std::max(distance, *km);
    if (row.route_elev_m && std::isfinite(*row.route_elev_m)) {
      // Only rises between successive known elevations count, and a gap is bridged: 100, none,
      // 104, 102, 105 gives 4 + 3 = 7 m.
      if (last_elevation && *row.route_elev_m > *last_elevation) climb += *row.route_elev_m - *last_elevation;
      last_elevation = row.route_elev_m;
    }
  }

  ride.distance_km = round_half_up(distance, 100.0);
  ride.climb_m = round_half_away(climb);
  // A corrupt file can hold finite values whose sums or scalings overflow; such a
  // summary would be written as null and never read back.
  if (!std::isfinite(ride.distance_km) || !std::isfinite(ride.climb_m)) return std::nullopt;

  double power_sum = 0.0;
  NormalizedPowerAccumulator normalized_power;
  // Each accepted sample stands for one second, whatever rows were dropped between. Zones use the
  // unrounded FTP, while the key stored below holds the rounded one.
  for (double p : power) {
    power_sum += p;
    ++ride.zone_seconds[zone_of(p, facts.ftp)];
    normalized_power.add(p);
  }
  if (!power.empty()) ride.avg_power = round_half_up(power_sum / static_cast<double>(power.size()), 1.0);
  if (const auto np = normalized_power.watts()) ride.np_power = round_half_away(*np);
  if (heart_count > 0) {
    ride.avg_hr = round_half_up(heart_sum / static_cast<double>(heart_count), 1.0);
    ride.max_hr = round_half_away(heart_max);
  }
  // Watts summed over one-second samples are joules, hence the division by 1000.
  ride.work_kj = round_half_up(power_sum / 1000.0, 10.0);
  ride.mmp = best_mean_powers(power);

  ride.size = facts.size;
  ride.mtime_ms = facts.mtime_ms;
  ride.ftp_key = ftp_key_of(facts.ftp);
  ride.session_id = std::string(recorder::trim_csv_suffix(facts.file_name));
  ride.route_id = std::string(facts.route_id);
  ride.route_name = std::string(facts.route_name);
  ride.duration_s = rows.size();
  return ride;
}

}  // namespace torvi::analytics
