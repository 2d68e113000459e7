/*
 * Answers what the rider is doing at a given instant by choosing among overlapping sensors. Each
 * quantity has a fixed order of sources, and a source counts only while its last reading is recent
 * enough, so a silent sensor gives way to the next one. The merged metrics hold fresh values only.
 * The gauge values start from them and, for power and heart rate, fall back to the last reading,
 * with flags telling the two cases apart.
 */
#include "app/sensors/live_metrics.hpp"

#include <cmath>

#include "app/support/number_text.hpp"
#include "app/support/rider_profile.hpp"

namespace torvi::sensors {
namespace {

// Each window is 200 ms longer than the span in its name, so a sample slightly past the nominal
// edge still counts.
constexpr std::int64_t mean_3s_window_ms = 3200;
constexpr std::int64_t mean_10s_window_ms = 10200;
constexpr std::int64_t mean_30s_window_ms = 30200;
constexpr double moving_speed_kmh = 1.0;

// Gives nothing both for a value never received and for one that is too old, which lets callers
// chain sources with plain tests.
std::optional<double> fresh(const std::optional<double>& value, std::int64_t time_ms, std::int64_t now_ms,
                            std::uint64_t limit_ms = value_fresh_ms) {
  return received_within(time_ms, now_ms, limit_ms) ? value : std::nullopt;
}

double wheel_speed_kmh(const SensorState& s, double revs_per_second) {
  const double circumference_mm =
      s.wheel_circumference_mm.value_or(rider_profile::default_wheel_circumference_mm);
  // Millimetres per second times 0.0036 is km/h: 2100 mm at 4 turns a second is 8400 mm/s, or
  // 30.24 km/h.
  return circumference_mm * revs_per_second * 0.0036;
}

// Speed from a wheel tracker with a valid rate and a fresh packet.
std::optional<double> wheel_speed(const SensorState& s, const WheelTracker& t, std::int64_t now_ms) {
  const std::optional<double> rate = t.valid_rate();
  if (!rate || !received_within(t.last_packet_ms, now_ms, value_fresh_ms)) return std::nullopt;
  return wheel_speed_kmh(s, *rate);
}

// The freshest crank tracker; a tie goes to the later one in this order.
const CrankTracker* freshest_crank(const SensorState& s, std::int64_t now_ms) {
  const CrankTracker* best = nullptr;
  for (const CrankTracker* t : {&s.meter_crank, &s.power_csc_crank, &s.cadence_csc_crank}) {
    // A tracker without a cadence is passed over, so callers may dereference rpm on whatever is
    // returned. The pointer refers into the state and is valid only as long as that is.
    if (!t->rpm || !received_within(t->last_valid_ms, now_ms, crank_fresh_ms)) continue;
    if (best == nullptr || t->last_valid_ms >= best->last_valid_ms) best = t;
  }
  return best;
}

bool meter_power_fresh(const SensorState& s, std::int64_t now_ms) {
  return s.meter_power.has_value() && received_within(s.meter_power_ms, now_ms, value_fresh_ms);
}

// Mean of the newest samples lying within 3200 ms of the newest sample itself.
std::optional<double> last_samples_mean(const SampleQueue& samples) {
  // Calling back() on an empty queue is undefined, so this test must come first.
  if (samples.empty()) return std::nullopt;
  // Measuring from the newest sample instead of the current time keeps a mean available after the
  // sensor has gone quiet.
  return window_mean(samples, samples.back().time_ms, mean_3s_window_ms);
}

}  // namespace

LiveMetrics merged_metrics(const SensorState& s, std::int64_t now_ms) {
  LiveMetrics m;

  // Set together with the power source, so the means come from the same sensor as the power shown.
  // It stays null when no power is fresh, and the means then stay empty.
  const SampleQueue* samples = nullptr;
  if (const auto trainer = fresh(s.trainer_power, s.trainer_power_ms, now_ms)) {
    m.power_w = trainer;
    m.power_source = slot_name(Slot::trainer);
    m.power_sample_ms = s.trainer_power_ms;
    samples = &s.trainer_power_samples;
  } else if (const auto meter = fresh(s.meter_power, s.meter_power_ms, now_ms)) {
    m.power_w = meter;
    m.power_source = slot_name(Slot::power);
    m.power_sample_ms = s.meter_power_ms;
    samples = &s.meter_power_samples;
  }
  if (samples != nullptr) {
    m.power_3s_w = window_mean(*samples, now_ms, mean_3s_window_ms);
    m.power_10s_w = window_mean(*samples, now_ms, mean_10s_window_ms);
    m.power_30s_w = window_mean(*samples, now_ms, mean_30s_window_ms);
  }

  if (const auto trainer_cadence = fresh(s.trainer_cadence, s.trainer_cadence_ms, now_ms)) {
    m.cadence_rpm = trainer_cadence;
  } else if (const CrankTracker* crank = freshest_crank(s, now_ms)) {
    m.cadence_rpm = crank->rpm;
  }

  // The heart rate's time stamp gates the whole group, so RR and RMSSD disappear together with the
  // rate.
  if (received_within(s.heart_rate_ms, now_ms, value_fresh_ms)) {
    m.heart_rate_bpm = s.heart_rate;
    m.rr_ms = s.last_rr;
    m.rmssd_ms = rolling_rmssd(s, now_ms);
    m.heart_rate_sample_ms = s.heart_rate_ms;
  }

  const bool meter_fresh = meter_power_fresh(s, now_ms);
  // Balance has its own time stamp and needs both tests: a meter may keep sending power after it
  // has stopped sending balance.
  if (meter_fresh && received_within(s.balance_ms, now_ms, crank_fresh_ms))
    m.balance_left_pct = s.balance_left;

  if (const auto trainer_speed = fresh(s.trainer_speed, s.trainer_speed_ms, now_ms)) {
    m.speed_kmh = trainer_speed;
  } else if (const auto cadence_wheel = wheel_speed(s, s.cadence_csc_wheel, now_ms)) {
    m.speed_kmh = cadence_wheel;
  } else {
    m.speed_kmh = wheel_speed(s, s.power_csc_wheel, now_ms);
  }

  // These counters belong to the power meter and are filled in even when the trainer supplies the
  // power, as long as the meter itself is fresh.
  if (meter_fresh) {
    m.crank_revs = s.meter_crank_revolutions;
    m.energy_kj = s.meter_energy_kj;
  }
  return m;
}

bool detect_riding_activity(const SensorState& s, std::int64_t now_ms) {
  // A fresh speed settles the question either way: a trainer reporting 0.5 km/h means not moving,
  // whatever power or cadence say. The wheel sensors are asked only when the trainer's speed is
  // not fresh.
  if (const auto speed = fresh(s.trainer_speed, s.trainer_speed_ms, now_ms))
    return *speed >= moving_speed_kmh;
  if (const auto speed = wheel_speed(s, s.cadence_csc_wheel, now_ms)) return *speed >= moving_speed_kmh;
  if (const auto speed = wheel_speed(s, s.power_csc_wheel, now_ms)) return *speed >= moving_speed_kmh;

  // A fresh trainer decides the power question even at 0 W, hiding a power meter.
  std::optional<double> power = fresh(s.trainer_power, s.trainer_power_ms, now_ms);
  if (!power) power = fresh(s.meter_power, s.meter_power_ms, now_ms);
  // Unlike speed, power can only confirm riding. At 0 W the decision passes on to cadence, so
  // pedalling without load still counts.
  if (power && *power > 0.0) return true;

  if (const auto cadence = fresh(s.trainer_cadence, s.trainer_cadence_ms, now_ms)) return *cadence > 0.0;
  if (const CrankTracker* crank = freshest_crank(s, now_ms)) return *crank->rpm > 0.0;
  return false;
}

std::optional<TrainerReadings> trainer_readings(const SensorState& s, std::int64_t now_ms) {
  TrainerReadings r{fresh(s.trainer_power, s.trainer_power_ms, now_ms),
                    fresh(s.trainer_cadence, s.trainer_cadence_ms, now_ms)};
  // One reading is enough; the other may be absent in the result.
  if (!r.power_w && !r.cadence_rpm) return std::nullopt;
  return r;
}

LiveSensorValues live_sensor_values(const SensorState& s, std::int64_t now_ms) {
  const LiveMetrics m = merged_metrics(s, now_ms);
  LiveSensorValues v;

  v.power_w = m.power_w;
  // With nothing fresh, the trainer's last power is preferred whenever there is one, even if the
  // meter's is more recent.
  if (!v.power_w) v.power_w = s.trainer_power ? s.trainer_power : s.meter_power;

  v.power_3s_w = m.power_3s_w;
  // The fallback mean picks its queue by the same preference, so with nothing fresh it matches the
  // power shown above.
  if (!v.power_3s_w)
    v.power_3s_w = last_samples_mean(s.trainer_power ? s.trainer_power_samples : s.meter_power_samples);
  if (v.power_3s_w) v.power_3s_w = round_half_away(*v.power_3s_w);

  // Freshness is taken from the merged metrics, because the value copied for display may already
  // be an old one.
  v.power_fresh = m.power_w.has_value();
  v.heart_rate_bpm = m.heart_rate_bpm ? m.heart_rate_bpm : s.heart_rate;
  v.heart_fresh = m.heart_rate_bpm.has_value();
  // Cadence and balance have no fallback and go empty once stale. The battery levels below are
  // copied without any age check.
  if (m.cadence_rpm) v.cadence_rpm = round_half_away(*m.cadence_rpm);
  v.balance_left_pct = m.balance_left_pct;
  v.heart_battery_pct = s.heart_battery_pct;
  v.power_battery_pct = s.power_battery_pct;
  v.cadence_battery_pct = s.cadence_battery_pct;
  return v;
}

// Members are written in the order of these calls, so a new key has to be inserted at its sorted
// place.
void append_json_value(TextOut& out, const LiveSensorValues& v) {
  ObjectWriter(out)
      .add("balanceLeft", v.balance_left_pct)
      .add("cadence", v.cadence_rpm)
      .add("cadenceBattery", v.cadence_battery_pct)
      .add("heartBattery", v.heart_battery_pct)
      .add("heartFresh", v.heart_fresh)
      .add("heartRate", v.heart_rate_bpm)
      .add("power", v.power_w)
      .add("power3s", v.power_3s_w)
      .add("powerBattery", v.power_battery_pct)
      .add("powerFresh", v.power_fresh)
      .close();
}

}  // namespace torvi::sensors
