/*
 * Scores single rides and turns the merged ride list into a daily load chart, a current state with
 * its message and a weekly block. build_pmc adds up the TSS already stored in each activity, so
 * that must be filled in beforehand. It then walks day by day up to today, updating two running
 * averages, and shares its day map with weekly_load. The averages run unrounded; values are
 * rounded as they are stored, and judge reads the rounded ones, so the label fits the numbers
 * shown.
 */
#include "app/analytics/training_load.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "app/support/json_null.hpp"
#include "app/support/number_text.hpp"

namespace torvi::analytics {

namespace {

constexpr double max_tss = 1200.0;
// 0.64 × x × e^(1.92 × x) at x = 0.85: one hour at 85 % of the reserve scores 100.
constexpr double hr_tss_reference = 2.7820664192973026;
constexpr double min_ef_heart_bpm = 70.0;

double r1(double x) { return round_half_up(x, 10.0); }
double r2(double x) { return round_half_up(x, 100.0); }

// Normalized power wins whenever it is present, even at zero; the mean is used only in its
// absence.
std::optional<double> power_basis(std::optional<double> avg_power, std::optional<double> np_power) {
  return np_power ? np_power : avg_power;
}

// Fills each "{}" in turn; once the values run out, further braces are copied as they are. At the
// last byte substr returns a single character, so the comparison does not run past the end.
std::string fill(std::string_view pattern, std::initializer_list<double> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "{}" && value != values.end()) {
      out += diagnosis_number(*value++);
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The first matching branch wins, so the order matters: a ramp of 9 means overload even when TSB
// is positive. The edges belong to the milder side: −30 is "optimal", −10 and 5 are "maintain".
void judge(PmcCurrent& current, bool no_rides) {
  const double tsb = current.tsb;
  const double ramp = current.ramp_rate;
  const double ctl = current.ctl;
  if (no_rides) {
    current.status_key = "empty";
    current.status_label = "暂无记录";
    current.diagnosis = "完成本地骑行或同步 Strava 活动摘要后，将自动生成体能管理曲线。";
  } else if (tsb < -30.0 || ramp > 8.0) {
    current.status_key = "overload";
    current.status_label = "负荷偏高";
    current.diagnosis = fill("当前状态值 {}、7 天增速 {}，建议安排 1–2 天低强度恢复骑行。", {tsb, ramp});
  } else if (tsb < -10.0) {
    current.status_key = "optimal";
    current.status_label = "有效进阶";
    current.diagnosis =
        fill("当前处于有效训练区间（CTL {} · TSB {}），保持节奏并留意睡眠与心率恢复。", {ctl, tsb});
  } else if (tsb <= 5.0) {
    current.status_key = "maintain";
    current.status_label = "稳步维持";
    current.diagnosis = fill("体能与疲劳基本平衡（CTL {} · TSB {}），适合常规耐力或阈值课表。", {ctl, tsb});
  } else {
    current.status_key = "fresh";
    current.status_label = "状态新鲜";
    current.diagnosis = fill("疲劳度较低（TSB {}），适合安排高强度间歇、爬坡拉练或 FTP 能力测试。", {tsb});
  }
}

struct DayLoad {
  double local = 0.0;
  double strava = 0.0;
};

WeeklyLoad weekly_load(std::span<const AnalyticsActivity> rides, const std::map<Date, DayLoad>& days,
                       Date today) {
  WeeklyLoad weekly;
  std::array<double, 7> totals{};
  double sum = 0.0;
  for (int k = 0; k < 7; ++k) {
    const auto it = days.find(today - std::chrono::days{k});
    // A day without rides counts as 0 rather than being left out, because rest days are what
    // lowers the monotony.
    totals[static_cast<std::size_t>(k)] = it == days.end() ? 0.0 : it->second.local + it->second.strava;
    sum += totals[static_cast<std::size_t>(k)];
  }
  weekly.tss = r1(sum);
  const double mean = sum / 7.0;
  double variance = 0.0;
  for (double total : totals) variance += (total - mean) * (total - mean);
  const double sd = std::sqrt(variance / 7.0);
  // Seven equal loads have no spread, and the quotient would blow up, so both values stay unset; a
  // small spread is capped at 10. Loads of 100 and 0 alternating from 100 sum to 400, with mean
  // 57.1 and deviation 49.5: monotony 1.15, strain 460.
  if (sd > 0.1 && mean > 0.0) {
    weekly.monotony = r2(std::min(mean / sd, 10.0));
    weekly.strain = round_half_up(sum * *weekly.monotony, 1.0);
  }
  weekly.monotony_warning = weekly.monotony && *weekly.monotony > 2.0;

  // Today is the seventh day, so this is the same day as k = 6 in the totals above.
  const Date week_start = today - std::chrono::days{6};
  double seconds = 0.0;
  double distance = 0.0;
  for (const auto& ride : rides) {
    if (ride.date < week_start) continue;
    ++weekly.rides;
    seconds += static_cast<double>(ride.duration_s);
    distance += ride.distance_km;
  }
  weekly.hours = r1(seconds / 3600.0);
  weekly.distance_km = r1(distance);
  return weekly;
}

}  // namespace

double ride_tss(std::uint64_t duration_s, std::optional<double> avg_power, std::optional<double> np_power,
                std::optional<double> avg_hr, const TrainingProfile& profile) {
  if (duration_s == 0) return 0.0;
  const double duration = static_cast<double>(duration_s);
  double tss = 0.0;
  const auto power = power_basis(avg_power, np_power);
  if (power && *power > 0.0) {
    // One hour at FTP scores 100, and intensity counts squared: 3600 s at 200 W with an FTP of 250
    // W gives 0.8² × 100 = 64.
    tss = duration * *power * (*power / profile.ftp) / (3600.0 * profile.ftp) * 100.0;
  } else if (avg_hr && *avg_hr > profile.rest_hr) {
    // The floor of 30 keeps the division sound for a profile whose two heart rates lie close
    // together or are swapped.
    const double reserve = std::max(profile.max_hr - profile.rest_hr, 30.0);
    // A mean above the maximum counts as the full reserve, which limits this basis to about 156.9
    // per hour.
    const double x = std::clamp((*avg_hr - profile.rest_hr) / reserve, 0.0, 1.0);
    tss = 0.64 * x * std::exp(1.92 * x) / hr_tss_reference * (duration / 3600.0) * 100.0;
  } else {
    return 0.0;
  }
  // Must come before the clamp, which would pass NaN through; an infinite score becomes 1200.
  if (std::isnan(tss)) return 0.0;
  return r1(std::clamp(tss, 0.0, max_tss));
}

std::optional<double> ride_efficiency(std::optional<double> avg_power, std::optional<double> np_power,
                                      std::optional<double> avg_hr) {
  const auto power = power_basis(avg_power, np_power);
  // The negated comparisons also reject NaN. 210 W at 140 bpm gives 1.5.
  if (!avg_hr || !(*avg_hr >= min_ef_heart_bpm) || !power || !(*power > 0.0)) return std::nullopt;
  return r2(*power / *avg_hr);
}

// Adding 0.0 turns a negative zero into a plain one, so no "-0" reaches the message.
std::string diagnosis_number(double x) { return shortest_float_text(x + 0.0); }

Pmc build_pmc(std::span<const AnalyticsActivity> rides, Date today, int window_days) {
  const Date window_start = today - std::chrono::days{window_days - 1};
  std::map<Date, DayLoad> days;
  // The averages start from zero, so the walk begins at least 42 days before the window to let
  // them settle; older rides move it back further.
  Date first_day = window_start - std::chrono::days{42};
  for (const auto& ride : rides) {
    auto& day = days[ride.date];
    (ride.source == "local" ? day.local : day.strava) += ride.tss;
    first_day = std::min(first_day, ride.date);
  }
  // Has to follow the loop, so that one very old ride cannot stretch the daily walk without limit.
  first_day = std::max(first_day, today - std::chrono::days{max_load_history_days});

  Pmc pmc;
  pmc.series.reserve(static_cast<std::size_t>(window_days));
  double atl = 0.0;
  double ctl = 0.0;
  std::vector<double> ctl_history;
  ctl_history.reserve(static_cast<std::size_t>((today - first_day).count() + 1));
  // Skips loads before the first day. From there the map, sorted by date, is read in step with the
  // calendar, so each entry is used once.
  auto next_load = days.lower_bound(first_day);
  for (Date d = first_day; d <= today; d += std::chrono::days{1}) {
    DayLoad load;
    if (next_load != days.end() && next_load->first == d) load = (next_load++)->second;
    const double total = load.local + load.strava;
    // Yesterday's values are kept for the form below. With ATL 70 and CTL 42, a day of 140 gives
    // ATL 70 + 70 / 7 = 80 and CTL 42 + 98 / 42 = 44.3, while that day's TSB is 42 − 70 = −28.
    const double atl0 = atl;
    const double ctl0 = ctl;
    atl = atl0 + (total - atl0) / 7.0;
    ctl = ctl0 + (total - ctl0) / 42.0;
    ctl_history.push_back(ctl);
    // The last entry is this day, so size − 8 is seven days earlier. In the first seven days the
    // comparison is with the starting zero, which leaves CTL itself.
    const double ramp = ctl_history.size() > 7 ? ctl - ctl_history[ctl_history.size() - 8] : ctl;
    if (d >= window_start) {
      pmc.series.push_back(PmcPoint{.date = d,
                                    .local_tss = r1(load.local),
                                    .strava_tss = r1(load.strava),
                                    .total_tss = r1(total),
                                    .ctl = r1(ctl),
                                    .atl = r1(atl),
                                    .tsb = r1(ctl0 - atl0),
                                    .ramp_rate = r1(ramp)});
    }
  }

  pmc.current.ctl = r1(ctl);
  pmc.current.atl = r1(atl);
  // Here form includes today's load, unlike the last point of the series, which shows the form
  // before today's ride.
  pmc.current.tsb = r1(ctl - atl);
  // The walk ends today, so the last point holds today's ramp.
  pmc.current.ramp_rate = pmc.series.empty() ? 0.0 : pmc.series.back().ramp_rate;
  judge(pmc.current, rides.empty());
  pmc.weekly = weekly_load(rides, days, today);
  return pmc;
}

nlohmann::json pmc_json(const Pmc& pmc) {
  nlohmann::json series = nlohmann::json::array();
  for (const auto& point : pmc.series) {
    series.push_back({{"atl", finite_or_null(point.atl)},
                      {"ctl", finite_or_null(point.ctl)},
                      {"date", date_text(point.date)},
                      {"localTss", finite_or_null(point.local_tss)},
                      {"rampRate", finite_or_null(point.ramp_rate)},
                      {"stravaTss", finite_or_null(point.strava_tss)},
                      {"totalTss", finite_or_null(point.total_tss)},
                      {"tsb", finite_or_null(point.tsb)}});
  }
  const auto& c = pmc.current;
  const auto& w = pmc.weekly;
  // monotony and strain can be unset, as in a week without rides; monotonyWarning is then false,
  // not null.
  return {{"current",
           {{"atl", finite_or_null(c.atl)},
            {"ctl", finite_or_null(c.ctl)},
            {"diagnosis", c.diagnosis},
            {"rampRate", finite_or_null(c.ramp_rate)},
            {"statusKey", c.status_key},
            {"statusLabel", c.status_label},
            {"tsb", finite_or_null(c.tsb)}}},
          {"series", std::move(series)},
          {"weekly",
           {{"distanceKm", finite_or_null(w.distance_km)},
            {"hours", finite_or_null(w.hours)},
            {"monotony", finite_or_null(w.monotony)},
            {"monotonyWarning", w.monotony_warning},
            {"rides", w.rides},
            {"strain", finite_or_null(w.strain)},
            {"tss", finite_or_null(w.tss)}}}};
}

}  // namespace torvi::analytics
