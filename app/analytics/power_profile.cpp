/*
 * Turns cached ride summaries into the best mean power per duration over three time windows, fits
 * a work-time line to the all-time bests and renders both as JSON. build_power_profile passes once
 * over the rides, then hands the finished all-time bests to power_model, so the model does not
 * depend on today's date. The arrays share the slot order of profile_durations_s, and a slot that
 * no ride reached stays empty and ends up as a JSON null.
 */
#include "app/analytics/power_profile.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "app/support/json_null.hpp"
#include "app/support/number_text.hpp"

namespace torvi::analytics {

namespace {

// One label per slot of profile_durations_s, in the same order. A label missing from this list
// would compile and leave a null pointer in the last slot.
constexpr std::array<const char*, profile_durations_s.size()> curve_labels = {
    "1s", "5s", "15s", "30s", "1m", "2m", "3m", "5m", "10m", "15m", "20m", "60m"};
// The durations the work-time regression uses.
constexpr std::array<std::uint32_t, 5> model_durations_s = {180, 300, 600, 900, 1200};

void keep_best(std::optional<PowerBest>& slot, std::uint32_t watts, const CachedRide& ride) {
  if (!slot || slot->watts < watts) slot = PowerBest{watts, ride.date, ride.route_name};
}

// Looks up by duration, not by slot; a duration outside the table and a slot without a best both
// give none.
std::optional<double> watts_at(const PowerBests& bests, std::uint32_t seconds) {
  for (std::size_t i = 0; i < profile_durations_s.size(); ++i) {
    if (profile_durations_s[i] == seconds && bests[i]) return static_cast<double>(bests[i]->watts);
  }
  return std::nullopt;
}

// The negated comparison also sends NaN to 0. The upper check must precede the cast, as converting
// an out-of-range double to an integer is undefined.
std::uint32_t clamp_to_u32(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

nlohmann::json best_or_null(const std::optional<PowerBest>& best, double weight_kg) {
  return best ? power_best_json(*best, weight_kg) : nlohmann::json();
}

}  // namespace

PowerProfile build_power_profile(std::span<const CachedRide> rides, Date today, double weight_kg) {
  PowerProfile profile;
  // Today counts as a day, so 89 days back spans 90 calendar days and 41 back spans 42.
  const Date start_90d = today - std::chrono::days{89};
  const Date start_42d = today - std::chrono::days{41};
  for (const auto& ride : rides) {
    const auto date = parse_date(ride.date);
    if (!date) continue;
    for (std::size_t i = 0; i < ride.mmp.size(); ++i) {
      if (!ride.mmp[i]) continue;
      keep_best(profile.best_all[i], *ride.mmp[i], ride);
      // The windows have no upper end: a ride dated after today counts in both.
      if (*date >= start_90d) keep_best(profile.best_90d[i], *ride.mmp[i], ride);
      if (*date >= start_42d) keep_best(profile.best_42d[i], *ride.mmp[i], ride);
    }
  }
  profile.model = power_model(profile.best_all, weight_kg);
  return profile;
}

PowerModel power_model(const PowerBests& best_all, double weight_kg) {
  PowerModel model;
  std::vector<std::pair<double, double>> points;  // (seconds, joules)
  for (std::uint32_t d : model_durations_s) {
    // Work is mean power times duration: 250 W held for 300 s is 75,000 J.
    if (const auto p = watts_at(best_all, d)) points.emplace_back(d, *p * d);
  }
  bool regression_holds = false;
  if (points.size() >= 2) {
    double t_mean = 0.0;
    double w_mean = 0.0;
    for (const auto& [t, w] : points) {
      t_mean += t;
      w_mean += w;
    }
    t_mean /= static_cast<double>(points.size());
    w_mean /= static_cast<double>(points.size());
    double sxx = 0.0;
    double sxy = 0.0;
    for (const auto& [t, w] : points) {
      sxx += (t - t_mean) * (t - t_mean);
      sxy += (t - t_mean) * (w - w_mean);
    }
    // Least squares: the slope is CP in watts, the intercept W′ in joules. With 300 W for 180 s
    // and 250 W for 1200 s, the points are 54,000 J and 300,000 J, the slope is 246,000 / 1020 =
    // 241.2 and the intercept about 10,588.
    const double slope = sxx > 0.0 ? sxy / sxx : 0.0;
    // A slope outside 60 to 550 W rejects the whole fit: cp and w_prime stay empty and e_ftp comes
    // from the fallback below.
    if (sxx > 0.0 && slope >= 60.0 && slope <= 550.0) {
      regression_holds = true;
      model.cp = round_half_away(slope);
      model.e_ftp = model.cp;
      const double intercept = w_mean - t_mean * slope;
      // Uses the unrounded slope. An intercept out of range drops only w_prime; cp and e_ftp
      // stand.
      if (intercept >= 3000.0 && intercept <= 45000.0) model.w_prime = round_half_away(intercept);
    }
  }
  // Takes the longest effort available, with a smaller factor the shorter it is: a 20-minute best
  // of 280 W gives 266 W.
  if (!regression_holds) {
    if (const auto p = watts_at(best_all, 1200)) {
      model.e_ftp = round_half_away(0.95 * *p);
    } else if (const auto p900 = watts_at(best_all, 900)) {
      model.e_ftp = round_half_away(0.92 * *p900);
    } else if (const auto p600 = watts_at(best_all, 600)) {
      model.e_ftp = round_half_away(0.88 * *p600);
    }
  }
  if (const auto p1 = watts_at(best_all, 1)) {
    model.p_max = static_cast<std::uint32_t>(*p1);
  } else if (const auto p5 = watts_at(best_all, 5)) {
    model.p_max = static_cast<std::uint32_t>(*p5);
  }
  if (const auto p300 = watts_at(best_all, 300)) {
    model.map_5m = static_cast<std::uint32_t>(*p300);
    // For 300 W at 75 kg: 4 × 10.8 + 7 = 50.2, and the compound score is 300² / 75 = 1200.
    model.vo2max = round_half_up(*p300 / weight_kg * 10.8 + 7.0, 10.0);
    model.compound_score_5m = clamp_to_u32(round_half_away(*p300 * *p300 / weight_kg));
  }
  return model;
}

nlohmann::json power_best_json(const PowerBest& best, double weight_kg) {
  // Dividing by a zero weight gives infinity or NaN here, which the object below carries as null.
  const double wkg = round_half_up(best.watts / weight_kg, 100.0);
  return {{"date", best.date},
          {"routeName", best.route_name},
          {"watts", best.watts},
          {"wkg", std::isfinite(wkg) ? nlohmann::json(wkg) : nlohmann::json()}};
}

nlohmann::json power_profile_json(const PowerProfile& profile, double weight_kg) {
  nlohmann::json curve = nlohmann::json::array();
  for (std::size_t i = 0; i < profile_durations_s.size(); ++i) {
    curve.push_back({{"best42d", best_or_null(profile.best_42d[i], weight_kg)},
                     {"best90d", best_or_null(profile.best_90d[i], weight_kg)},
                     {"bestAll", best_or_null(profile.best_all[i], weight_kg)},
                     {"label", curve_labels[i]},
                     {"seconds", profile_durations_s[i]}});
  }
  const auto& m = profile.model;
  return {{"curve", std::move(curve)},
          {"model",
           {{"compoundScore5m", json_or_null(m.compound_score_5m)},
            {"cp", json_or_null(m.cp)},
            {"eFtp", json_or_null(m.e_ftp)},
            {"map5m", json_or_null(m.map_5m)},
            {"pMax", json_or_null(m.p_max)},
            {"vo2max", json_or_null(m.vo2max)},
            {"wPrime", json_or_null(m.w_prime)}}}};
}

}  // namespace torvi::analytics
