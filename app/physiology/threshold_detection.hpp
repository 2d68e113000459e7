// Threshold detection: suggests a threshold power (FTP) and a maximum heart
// rate from recorded rides.
//
// The FTP estimate is 95 % of the best 20-minute mean power, the maximum heart
// rate the best mean of 5 consecutive, plausible, fresh heart-rate samples.
// Both come from the one-second rows of a ride, in one pass with constant
// work per row. The per-ride estimate also feeds the training suggestions
// shown after a ride is saved; the scan over the data directory serves the
// rider's explicit request and runs on the blocking-task pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/recorder/ride_row.hpp"
#include "app/support/rider_profile.hpp"

namespace torvi::physiology {

// One suggested value and the ride it comes from.
struct PhysiologyEstimate {
  double value = 0.0;     // the suggestion: whole watts or beats a minute
  double observed = 0.0;  // the measured best it derives from, to 0.1
  std::string session_id;
  std::string date;  // local RFC 3339 of the ride's first timestamped row
  bool operator==(const PhysiologyEstimate&) const = default;
};

struct RideEstimates {
  std::optional<PhysiologyEstimate> ftp;
  std::optional<PhysiologyEstimate> max_hr;
  bool operator==(const RideEstimates&) const = default;
};

inline constexpr std::int64_t power_window_s = 1200;
inline constexpr std::size_t min_power_samples = 1140;
inline constexpr std::int64_t max_sample_age_ms = 1500;
inline constexpr std::int64_t default_scan_days = 90;

// The estimates of one ride built as its rows come in file order, in the
// same memory however long the ride.
class RidePhysiologyEstimator {
 public:
  explicit RidePhysiologyEstimator(std::string_view session_id) : session_id_(session_id) {}
  void add(const recorder::RideRow& row);
  RideEstimates estimates() const;

 private:
  // The 20-minute power window: (second, watts) entries in a ring allocated once.
  class PowerWindow {
   public:
    void drop_through(std::int64_t second);
    void push(std::int64_t second, double watts);
    std::size_t size() const { return count_; }
    double sum() const { return sum_; }

   private:
    std::array<std::pair<std::int64_t, double>, power_window_s> entries_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    double sum_ = 0.0;
  };

  // The last five heart-rate values of an unbroken run.
  class HeartBuffer {
   public:
    void clear() { count_ = 0; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == values_.size(); }
    double last() const;
    void add(double bpm);
    double mean() const;

   private:
    std::array<double, 5> values_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  std::string session_id_;
  std::optional<std::int64_t> t0_;  // the first timestamped row's time: the ride's second 0
  PowerWindow power_;
  HeartBuffer heart_;
  double best_power_ = 0.0;
  double best_hr_ = 0.0;
  std::int64_t previous_second_ = -1;
  std::optional<std::int64_t> previous_hr_sample_;
};

// The estimates of one ride from its rows in file order.
RideEstimates estimate_ride_physiology(std::span<const recorder::RideRow> rows, std::string_view session_id);

// Keeps the candidate when its observed value is greater, or equal with a
// later date text; an absent or not-a-number observation never wins.
void keep_better_estimate(std::optional<PhysiologyEstimate>& kept,
                          const std::optional<PhysiologyEstimate>& candidate);

// The best estimates of every session CSV in `data_dir` whose ride started in
// the last `days` days before `now_ms`, leaving out `active_session_id`.
// Unreadable files are skipped; only a failure to list the folder fails.
std::expected<RideEstimates, std::error_code> scan_recent_physiology(
    const std::filesystem::path& data_dir, const std::optional<std::string>& active_session_id,
    std::int64_t days, std::int64_t now_ms);

// The scan window from the query value: 90 when absent or not a number,
// otherwise clamped to 1 … 90.
std::int64_t detection_days(std::optional<std::int64_t> query_days);

// Adds `key` with {"date", "observed", "sessionId", "value"}, or null; the
// date is the ride's local day, "%Y-%m-%d".
void write_threshold_entry(nlohmann::json& map, std::string_view key,
                           const std::optional<PhysiologyEstimate>& estimate);

// {"ftp": …, "maxHr": …}.
nlohmann::json threshold_entries_json(const RideEstimates& estimates);

// The estimates of a saved ride, its session CSV in `data_dir` read row by row.
std::expected<RideEstimates, std::error_code> analyse_saved_ride(const std::filesystem::path& data_dir,
                                                                 std::string_view session_id);

// The estimates worth suggesting after a save: an FTP at least 3 W above the
// profile's `ftp` and a maximum heart rate at least 2 above its `maxHr` (the
// rider profile's defaults where they are not numbers).
RideEstimates training_suggestions(const RideEstimates& estimates, const RiderProfile& profile);

}  // namespace torvi::physiology
