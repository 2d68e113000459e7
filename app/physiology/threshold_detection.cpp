/*
 * Estimates FTP and maximum heart rate from recorded rides. An estimator takes the rows of one
 * ride in time order, places them on a grid of whole seconds counted from the first timestamp, and
 * remembers the best mean power over a sliding window and the best mean of an unbroken run of
 * heart rates. Asking it for estimates turns those two bests into rounded, range-checked results.
 * Rows come from memory, from one saved ride or from a scan of the data folder, which keeps the
 * better result for each measure. A last filter passes on only results clearly above the rider's
 * profile. Each ride needs its own estimator.
 */
#include "app/physiology/threshold_detection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "app/recorder/ride_csv.hpp"
#include "app/support/number_text.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/utf8.hpp"

namespace torvi::physiology {
namespace {

constexpr double min_power_w = 0.0;
constexpr double max_power_w = 2000.0;
constexpr double min_hr_bpm = 130.0;
constexpr double max_hr_bpm = 225.0;
constexpr double max_hr_jump_bpm = 10.0;
// FTP is taken as 95 % of the best window mean: 280 W gives 266 W.
constexpr double ftp_factor = 0.95;
constexpr double min_ftp_w = 60.0;
constexpr double max_ftp_w = 550.0;
constexpr std::int64_t day_ms = 86'400'000;
// Unix ms of years ±262 000, beyond which a time is not representable.
constexpr std::int64_t max_representable_ms = 8'210'266'876'800'000;

// Callers compute in 128 bits, where differences of extreme 64-bit times cannot overflow, and
// clamp here instead of wrapping.
std::int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A sample taken at `sample_ms` is fresh for a row at `t` when it is 0 … 1500 ms old.
bool fresh(std::int64_t t, std::optional<std::int64_t> sample_ms) {
  // A row that does not say when its sample was taken is accepted as fresh. With a sample time,
  // one later than the row has a negative age and is refused.
  if (!sample_ms) return true;
  const __int128 age = static_cast<__int128>(t) - *sample_ms;
  return age >= 0 && age <= max_sample_age_ms;
}

double round_to_tenth(double x) { return round_half_away(x * 10.0) / 10.0; }

bool representable(std::int64_t ms) { return ms >= -max_representable_ms && ms <= max_representable_ms; }

}  // namespace

// Drops entries up to and including this second. They are stored in rising order, so the loop can
// stop at the first later one, and the sum is reduced along with them.
void RidePhysiologyEstimator::PowerWindow::drop_through(std::int64_t second) {
  while (count_ > 0 && entries_[head_].first <= second) {
    sum_ -= entries_[head_].second;
    head_ = (head_ + 1) % entries_.size();
    --count_;
  }
}

void RidePhysiologyEstimator::PowerWindow::push(std::int64_t second, double watts) {
  // Seconds strictly increase and older ones are dropped first, so the ring never overflows.
  entries_[(head_ + count_) % entries_.size()] = {second, watts};
  ++count_;
  sum_ += watts;
}

// Call only when the buffer is not empty; with a count of 0 the index would not name a stored
// value.
double RidePhysiologyEstimator::HeartBuffer::last() const {
  return values_[(head_ + count_ - 1) % values_.size()];
}

void RidePhysiologyEstimator::HeartBuffer::add(double bpm) {
  // A full buffer gives up its oldest value, so the mean always covers the latest ones.
  if (count_ == values_.size()) {
    head_ = (head_ + 1) % values_.size();
    --count_;
  }
  values_[(head_ + count_) % values_.size()] = bpm;
  ++count_;
}

// Must not be called on an empty buffer, where it would divide zero by zero; add calls it only
// when the buffer is full.
double RidePhysiologyEstimator::HeartBuffer::mean() const {
  double sum = 0.0;
  for (std::size_t i = 0; i < count_; ++i) sum += values_[(head_ + i) % values_.size()];
  return sum / static_cast<double>(count_);
}

void RidePhysiologyEstimator::add(const recorder::RideRow& row) {
  if (!row.timestamp_ms) return;
  if (!t0_) t0_ = *row.timestamp_ms;
  const std::int64_t t = *row.timestamp_ms;
  if (t < *t0_) return;
  // Rounds to the nearest second: 1499 ms after the start is second 1, 1500 ms is second 2. Since
  // t is not before the start, the division never sees a negative number.
  const std::int64_t s = saturate((static_cast<__int128>(t) - *t0_ + 500) / 1000);
  // Only the first row of a second counts. Later rows of that second, and rows that step back in
  // time, are ignored for power and heart rate alike.
  if (s <= previous_second_) return;

  // Runs even when this row has no usable power, so that old seconds still leave. What stays lies
  // after s - power_window_s, which leaves room for the push below.
  power_.drop_through(saturate(static_cast<__int128>(s) - power_window_s));
  if (row.power_w && *row.power_w >= min_power_w && *row.power_w <= max_power_w &&
      fresh(t, row.power_sample_ms)) {
    power_.push(s, *row.power_w);
  }
  // Counting from second 0, the window is first complete at power_window_s - 1. The sum is divided
  // by the full window length and not by the number of samples, so a second without power counts
  // as 0 W and lowers the mean; min_power_samples limits how many may be absent.
  if (s >= power_window_s - 1 && power_.size() >= min_power_samples) {
    best_power_ = std::max(best_power_, power_.sum() / static_cast<double>(power_window_s));
  }

  const bool usable = row.heart_rate_bpm && *row.heart_rate_bpm >= min_hr_bpm &&
                      *row.heart_rate_bpm <= max_hr_bpm && fresh(t, row.heart_rate_sample_ms);
  if (!usable) {
    heart_.clear();
  } else {
    const double bpm = *row.heart_rate_bpm;
    // A row without a sample time always counts as new; otherwise the time must differ from the
    // previous counted row's.
    const bool is_new = !(row.heart_rate_sample_ms && previous_hr_sample_ == row.heart_rate_sample_ms);
    const bool gap = s > previous_second_ + 1;
    // A skipped second or a repeated sample breaks the run, so a sensor stuck on one sample cannot
    // fill the buffer.
    if (gap || !is_new) heart_.clear();
    if (is_new) {
      // After a jump the run starts again with the new reading: from 150 to 160 bpm it goes on,
      // from 150 to 161 it restarts at 161.
      if (!heart_.empty() && std::fabs(bpm - heart_.last()) > max_hr_jump_bpm) heart_.clear();
      heart_.add(bpm);
      if (heart_.full()) best_hr_ = std::max(best_hr_, heart_.mean());
    }
  }
  // Updated for rows with unusable heart rate too, so a gap above means seconds without any
  // counted row.
  previous_second_ = s;
  previous_hr_sample_ = row.heart_rate_sample_ms;
}

RideEstimates RidePhysiologyEstimator::estimates() const {
  if (!t0_) return {};
  RideEstimates estimates;
  const std::string date = recorder::format_local_rfc3339_ms(*t0_);
  const double ftp = round_half_away(ftp_factor * best_power_);
  // The range is tested on the rounded value: a best of 62.7 W gives 59.565, rounds to 60 and is
  // reported. A best power of 0 falls below the range and gives no estimate.
  if (ftp >= min_ftp_w && ftp <= max_ftp_w) {
    estimates.ftp = PhysiologyEstimate{ftp, round_to_tenth(best_power_), session_id_, date};
  }
  if (best_hr_ > 0.0) {
    estimates.max_hr =
        PhysiologyEstimate{round_half_away(best_hr_), round_to_tenth(best_hr_), session_id_, date};
  }
  return estimates;
}

RideEstimates estimate_ride_physiology(std::span<const recorder::RideRow> rows, std::string_view session_id) {
  RidePhysiologyEstimator estimator(session_id);
  for (const recorder::RideRow& row : rows) estimator.add(row);
  return estimator.estimates();
}

void keep_better_estimate(std::optional<PhysiologyEstimate>& kept,
                          const std::optional<PhysiologyEstimate>& candidate) {
  if (!candidate) return;
  if (!kept) {
    kept = candidate;
    return;
  }
  // With NaN on either side there is no order, so the kept estimate stays.
  if (std::isnan(candidate->observed) || std::isnan(kept->observed)) return;
  // Equal observations go to the later date, compared as text, so the outcome of a tie between
  // different dates does not depend on the order of the files.
  if (candidate->observed > kept->observed ||
      (candidate->observed == kept->observed && candidate->date > kept->date)) {
    kept = candidate;
  }
}

namespace {

// The estimates of the ride in `csv` when it started (its first timestamp that
// is a real time) within since_ms … now_ms; none when it did not, or when it
// cannot be read. Row by row, so a long ride costs no more memory than a short
// one, and a ride outside the window is left as soon as its start is known.
std::optional<RideEstimates> estimate_ride_started_within(const std::filesystem::path& csv,
                                                          std::string_view session_id, std::int64_t since_ms,
                                                          std::int64_t now_ms) {
  auto reader = recorder::RideRowReader::open(csv);
  if (!reader) return std::nullopt;
  RidePhysiologyEstimator estimator(session_id);
  bool started_within = false;
  recorder::RideRow row;
  for (;;) {
    const auto got = reader->next(row);
    // A read error partway discards the whole ride, including what was already estimated.
    if (!got) return std::nullopt;
    if (!*got) break;
    // Only the first representable time decides; later rows are not checked against the window,
    // whose two ends both count as inside.
    if (!started_within && row.timestamp_ms && representable(*row.timestamp_ms)) {
      if (*row.timestamp_ms < since_ms || *row.timestamp_ms > now_ms) return std::nullopt;
      started_within = true;
    }
    estimator.add(row);
  }
  if (!started_within) return std::nullopt;
  return estimator.estimates();
}

}  // namespace

std::expected<RideEstimates, std::error_code> scan_recent_physiology(
    const std::filesystem::path& data_dir, const std::optional<std::string>& active_session_id,
    std::int64_t days, std::int64_t now_ms) {
  const std::int64_t since_ms =
      saturate(static_cast<__int128>(now_ms) - static_cast<__int128>(days) * day_ms);
  std::error_code error;
  std::filesystem::directory_iterator entries(data_dir, error);
  // Failing to open the folder is the error reported here; a ride that cannot be read is skipped
  // below.
  if (error) return std::unexpected(error);

  RideEstimates best;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name) || !name.ends_with(".csv")) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    if (!recorder::is_session_id(stem) || (active_session_id && stem == *active_session_id)) continue;
    std::error_code status_error;
    // symlink_status does not follow links, so a link named like a ride is passed over.
    const auto status = entry.symlink_status(status_error);
    if (status_error || !std::filesystem::is_regular_file(status)) continue;

    const auto estimates = estimate_ride_started_within(entry.path(), stem, since_ms, now_ms);
    if (!estimates) continue;
    // The two measures are kept independently and may come from different rides.
    keep_better_estimate(best.ftp, estimates->ftp);
    keep_better_estimate(best.max_hr, estimates->max_hr);
  }
  return best;
}

// The default is also the upper limit: 0 and negative values become 1 day, larger ones are cut to
// the default.
std::int64_t detection_days(std::optional<std::int64_t> query_days) {
  if (!query_days) return default_scan_days;
  return std::clamp<std::int64_t>(*query_days, 1, default_scan_days);
}

void write_threshold_entry(nlohmann::json& map, std::string_view key,
                           const std::optional<PhysiologyEstimate>& estimate) {
  if (!estimate) {
    // The key is written as null, not left out, so the document has both keys even without
    // estimates.
    map[std::string(key)] = nullptr;
    return;
  }
  // The entry names the ride's local day ("%Y-%m-%d"); the full time only orders equal estimates.
  const std::string& date = estimate->date;
  map[std::string(key)] = nlohmann::json{{"date", date.substr(0, date.find('T'))},
                                         {"observed", estimate->observed},
                                         {"sessionId", estimate->session_id},
                                         {"value", estimate->value}};
}

nlohmann::json threshold_entries_json(const RideEstimates& estimates) {
  nlohmann::json document = nlohmann::json::object();
  write_threshold_entry(document, "ftp", estimates.ftp);
  write_threshold_entry(document, "maxHr", estimates.max_hr);
  return document;
}

std::expected<RideEstimates, std::error_code> analyse_saved_ride(const std::filesystem::path& data_dir,
                                                                 std::string_view session_id) {
  // Row by row: a ride of many hours costs no more memory than a short one.
  auto reader = recorder::RideRowReader::open(data_dir / recorder::session_file_name(session_id, "csv"));
  if (!reader) return std::unexpected(reader.error());
  RidePhysiologyEstimator estimator(session_id);
  recorder::RideRow row;
  for (;;) {
    const auto got = reader->next(row);
    if (!got) return std::unexpected(got.error());
    // The end of the file is the only successful way out of the loop; unlike the folder scan, this
    // passes read errors to the caller and applies no time window.
    if (!*got) return estimator.estimates();
    estimator.add(row);
  }
}

RideEstimates training_suggestions(const RideEstimates& estimates, const RiderProfile& profile) {
  RideEstimates kept;
  // The margins are inclusive: with 250 W in the profile, 253 W is suggested and 252 W is not;
  // with 185 bpm, it takes 187.
  if (estimates.ftp && estimates.ftp->value >= rider_profile::ftp_w(profile) + 3.0) kept.ftp = estimates.ftp;
  if (estimates.max_hr && estimates.max_hr->value >= rider_profile::max_hr_bpm(profile) + 2.0)
    kept.max_hr = estimates.max_hr;
  return kept;
}

}  // namespace torvi::physiology
