#include "app/sensors/sensor_state.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "app/sensors/fec.hpp"
#include "app/sensors/gatt.hpp"
#include "app/support/number_text.hpp"
#include "app/support/time_text.hpp"

namespace torvi::sensors {
namespace {

constexpr std::int64_t crank_gap_ms = 10000;   // a longer gap restarts the crank tracker
constexpr std::int64_t crank_stall_ms = 4000;  // unchanged revolutions this long mean 0 rpm
constexpr double max_cadence_rpm = 260.0;
constexpr std::uint64_t wheel_gap_ms = 4500;   // a longer gap restarts the wheel tracker
constexpr std::int64_t wheel_stall_ms = 3000;  // an unchanged reading this long means a valid 0
constexpr std::int64_t wheel_span_ms = 60000;
constexpr double max_wheel_revs_per_second = 30.0;
constexpr std::int64_t power_3s_window_ms = 3200;

constexpr std::string_view fec_notify_characteristic = "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e";

enum class Slot { trainer, heart, power, cadence };

std::optional<Slot> slot_of(const Json& event) {
  const auto it = event.find("sensor");
  if (it == event.end() || !it->is_string()) return std::nullopt;
  const auto& name = it->get_ref<const std::string&>();
  if (name == "trainer") return Slot::trainer;
  if (name == "heart") return Slot::heart;
  if (name == "power") return Slot::power;
  if (name == "cadence") return Slot::cadence;
  return std::nullopt;
}

const std::string* text_member(const Json& event, const char* key) {
  const auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a packet's hexadecimal data. Notifications are short, so they
// are decoded into a fixed buffer; only longer values use the heap.
class HexBytes {
 public:
  // Hexadecimal in either case; an odd length or another character fails.
  bool decode(std::string_view text) {
    if (text.size() % 2 != 0) return false;
    size_ = text.size() / 2;
    std::uint8_t* out = small_.data();
    if (size_ > small_.size()) {
      large_.resize(size_);
      out = large_.data();
    }
    for (std::size_t i = 0; i < size_; ++i) {
      const int hi = hex_value(text[2 * i]);
      const int lo = hex_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
  }
  std::span<const std::uint8_t> bytes() const {
    return size_ > small_.size() ? std::span<const std::uint8_t>(large_) : std::span(small_.data(), size_);
  }

 private:
  std::array<std::uint8_t, 64> small_{};
  std::vector<std::uint8_t> large_;
  std::size_t size_ = 0;
};

// Builds an object member by member in place; much cheaper than an
// initializer list, which copies every member twice.
class ObjectBuilder {
 public:
  ObjectBuilder() : value_(Json::value_t::object), members_(value_.get_ptr<Json::object_t*>()) {}
  template <typename T>
  ObjectBuilder& add(const char* key, T&& member) {
    // Members added in ascending key order go in without a single comparison.
    members_->emplace_hint(members_->end(), key, std::forward<T>(member));
    return *this;
  }
  Json take() { return std::move(value_); }

 private:
  Json value_;
  Json::object_t* members_;
};

template <typename T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

void store_reading(CrankTracker& t, std::uint16_t revolutions, std::uint16_t event_time,
                   std::int64_t now_ms) {
  t.has_previous = true;
  t.previous_revolutions = revolutions;
  t.previous_event_time = event_time;
  t.last_change_ms = now_ms;
}

void store_reading(WheelTracker& t, std::uint32_t revolutions, std::uint16_t event_time,
                   std::int64_t now_ms) {
  t.has_previous = true;
  t.previous_revolutions = revolutions;
  t.previous_event_time = event_time;
  t.last_change_ms = now_ms;
}

void forget(CrankTracker& t) { t = CrankTracker{}; }
void forget(WheelTracker& t) { t = WheelTracker{}; }

void append_sample(SampleQueue& samples, std::int64_t now_ms, double value, std::int64_t window_ms) {
  samples.push_back({now_ms, value});
  prune_window(samples, now_ms, window_ms);
}

// The local time of the record; a time the calendar cannot show (outside
// years 1 ... 9999) is replaced by the current time. Notifications arrive many
// times a second, so the text of the last whole second is kept and only its
// milliseconds are rewritten; the local offset cannot change within a second.
std::string record_time_text(std::int64_t now_ms) {
  constexpr std::int64_t earliest_ms = -62135596800000 + 86400000;  // 0001-01-02T00:00:00Z
  constexpr std::int64_t latest_ms = 253402214400000;               // 9999-12-31T00:00:00Z
  if (now_ms < earliest_ms || now_ms > latest_ms) now_ms = now_unix_ms();

  struct Cached {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::string text;
    std::size_t millis_at = 0;
  };
  thread_local Cached cache;
  const std::int64_t second = now_ms >= 0 ? now_ms / 1000 : -((999 - now_ms) / 1000);
  const auto millis = static_cast<int>(now_ms - second * 1000);
  if (second != cache.second) {
    std::string text = rfc3339_local_ms(now_ms);
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot + 4 > text.size()) return text;
    cache = Cached{second, std::move(text), dot + 1};
    return cache.text;
  }
  std::string text = cache.text;
  text[cache.millis_at] = static_cast<char>('0' + millis / 100);
  text[cache.millis_at + 1] = static_cast<char>('0' + millis / 10 % 10);
  text[cache.millis_at + 2] = static_cast<char>('0' + millis % 10);
  return text;
}

// What an idle, failed or searching status makes the state forget of its slot.
void forget_slot(SensorState& s, Slot slot) {
  switch (slot) {
    case Slot::trainer:
      s.trainer_power.reset();
      s.trainer_cadence.reset();
      s.trainer_speed.reset();
      s.trainer_data_ms = 0;
      s.trainer_power_ms = 0;
      s.trainer_cadence_ms = 0;
      s.trainer_speed_ms = 0;
      s.trainer_power_samples.clear();
      break;
    case Slot::heart:
      s.heart_rate.reset();
      s.heart_rate_ms = 0;
      s.last_rr.reset();
      s.heart_battery_pct.reset();
      s.rr_samples.clear();
      break;
    case Slot::power:
      s.meter_power.reset();
      s.meter_power_ms = 0;
      s.balance_ms = 0;  // the balance value stays but is never fresh again
      s.meter_crank_revolutions.reset();
      s.meter_energy_kj.reset();
      s.power_battery_pct.reset();
      s.meter_power_samples.clear();
      forget(s.meter_crank);
      forget(s.power_csc_crank);
      forget(s.power_csc_wheel);
      break;
    case Slot::cadence:
      s.cadence_battery_pct.reset();
      forget(s.cadence_csc_crank);
      forget(s.cadence_csc_wheel);
      break;
  }
}

Json decode_heart(SensorState& s, std::span<const std::uint8_t> data, std::int64_t now_ms,
                  std::vector<double>& accepted) {
  const auto result = parse_heart_rate_measurement(data);
  const HeartRateMeasurement* m = parsed(result);
  if (m == nullptr) return nullptr;
  s.heart_rate = static_cast<double>(m->heart_rate);
  s.heart_rate_ms = now_ms;
  accepted = filter_rr_intervals(m->rr_intervals.value_or(std::vector<double>{}));
  s.last_rr = accepted.empty() ? std::nullopt : std::optional<double>(accepted.back());
  for (const double rr : accepted) s.rr_samples.push_back({now_ms, rr});
  prune_window(s.rr_samples, now_ms, rr_sample_window_ms);
  return ObjectBuilder()
      .add("bpm", m->heart_rate)
      .add("contact", json_or_null(m->sensor_contact))
      .add("energy", json_or_null(m->energy_expended))
      .add("flags", m->flags)
      .add("rmssd", json_or_null(rolling_rmssd(s, now_ms)))
      .add("rr", json_or_null(m->rr_intervals))
      .take();
}

Json decode_power(SensorState& s, std::span<const std::uint8_t> data, std::int64_t now_ms) {
  const auto result = parse_cycling_power_measurement(data);
  const CyclingPowerMeasurement* m = parsed(result);
  if (m == nullptr) return nullptr;
  s.meter_power = static_cast<double>(m->power_w);
  s.meter_power_ms = now_ms;
  append_sample(s.meter_power_samples, now_ms, m->power_w, power_sample_window_ms);

  std::optional<double> left;
  if (m->balance_reference_left.has_value()) {
    if (*m->balance_reference_left) left = m->pedal_balance_pct;
    s.balance_left = left;
    s.balance_ms = now_ms;
  }
  if (m->accumulated_energy_kj) s.meter_energy_kj = m->accumulated_energy_kj;
  std::optional<double> cadence;
  if (m->crank_revolutions && m->crank_event_time) {
    s.meter_crank_revolutions = m->crank_revolutions;
    cadence = update_crank_cadence(s.meter_crank, *m->crank_revolutions, *m->crank_event_time, now_ms);
  }

  ObjectBuilder d;
  d.add("angleRange", m->extreme_angles
                          ? Json::array({m->extreme_angles->maximum, m->extreme_angles->minimum})
                          : Json(nullptr));
  d.add("balance", json_or_null(m->pedal_balance_pct));
  d.add("balanceLeft", json_or_null(left));
  d.add("balanceRight", left ? Json(100.0 - *left) : Json(nullptr));
  d.add("bottomAngle", json_or_null(m->bottom_dead_spot_angle));
  d.add("cadenceRpm", json_or_null(cadence));
  d.add("crankRevs", json_or_null(m->crank_revolutions));
  d.add("crankTick", json_or_null(m->crank_event_time));
  d.add("energy", json_or_null(m->accumulated_energy_kj));
  d.add("flags", m->flags);
  d.add("forceRange", m->extreme_forces
                          ? Json::array({m->extreme_forces->maximum, m->extreme_forces->minimum})
                          : Json(nullptr));
  d.add("offset", m->offset_compensation);
  d.add("power3s", json_or_null(power_3s(s.meter_power_samples, now_ms)));
  d.add("referenceLeft", json_or_null(m->balance_reference_left));
  d.add("topAngle", json_or_null(m->top_dead_spot_angle));
  d.add("torque", json_or_null(m->accumulated_torque_nm));
  d.add("torqueCrank", json_or_null(m->torque_source_crank));
  d.add("torqueRange", m->extreme_torques_nm
                           ? Json::array({m->extreme_torques_nm->maximum, m->extreme_torques_nm->minimum})
                           : Json(nullptr));
  d.add("watts", m->power_w);
  d.add("wheelRevs", json_or_null(m->wheel_revolutions));
  d.add("wheelTick", json_or_null(m->wheel_event_time));
  return d.take();
}

Json decode_csc(SensorState& s, Slot slot, std::span<const std::uint8_t> data, std::int64_t now_ms) {
  const auto result = parse_csc_measurement(data);
  const CscMeasurement* m = parsed(result);
  if (m == nullptr) return nullptr;
  CrankTracker& crank = slot == Slot::power ? s.power_csc_crank : s.cadence_csc_crank;
  WheelTracker& wheel = slot == Slot::power ? s.power_csc_wheel : s.cadence_csc_wheel;
  if (m->wheel_revolutions && m->wheel_event_time) {
    update_wheel_rate(wheel, *m->wheel_revolutions, *m->wheel_event_time, now_ms);
  }
  if (m->crank_revolutions && m->crank_event_time) {
    update_crank_cadence(crank, *m->crank_revolutions, *m->crank_event_time, now_ms);
  }
  return ObjectBuilder()
      .add("cadenceRpm", json_or_null(crank.rpm))
      .add("crankRevs", json_or_null(m->crank_revolutions))
      .add("crankTick", json_or_null(m->crank_event_time))
      .add("flags", m->flags)
      .add("wheelRevs", json_or_null(m->wheel_revolutions))
      .add("wheelTick", json_or_null(m->wheel_event_time))
      .take();
}

Json decode_vector(std::span<const std::uint8_t> data) {
  const auto result = parse_cycling_power_vector(data);
  const CyclingPowerVector* v = parsed(result);
  if (v == nullptr) return nullptr;
  constexpr const char* directions[] = {"未知", "切向", "径向", "横向"};
  Json unit = nullptr;
  Json magnitudes = nullptr;
  if (const auto* forces = std::get_if<VectorForces>(&v->magnitudes)) {
    unit = "N";
    magnitudes = forces->values_n;
  } else if (const auto* torques = std::get_if<VectorTorques>(&v->magnitudes)) {
    unit = "N·m";
    magnitudes = torques->values_nm;
  }
  return ObjectBuilder()
      .add("crankRevs", json_or_null(v->crank_revolutions))
      .add("crankTick", json_or_null(v->crank_event_time))
      .add("direction", directions[static_cast<std::size_t>(v->direction) & 3U])
      .add("firstAngle", json_or_null(v->first_crank_angle))
      .add("flags", v->flags)
      .add("magnitudes", std::move(magnitudes))
      .add("unit", std::move(unit))
      .take();
}

Json decode_indoor_bike(SensorState& s, std::span<const std::uint8_t> data, std::int64_t now_ms) {
  const auto result = parse_indoor_bike_data(data);
  const IndoorBikeData* d = parsed(result);
  if (d == nullptr) return nullptr;
  s.trainer_data_ms = now_ms;
  if (d->power_w) {
    s.trainer_power = static_cast<double>(*d->power_w);
    s.trainer_power_ms = now_ms;
    append_sample(s.trainer_power_samples, now_ms, *d->power_w, power_sample_window_ms);
  }
  if (d->cadence_rpm) {
    s.trainer_cadence = d->cadence_rpm;
    s.trainer_cadence_ms = now_ms;
  }
  if (d->speed_kmh) {
    s.trainer_speed = d->speed_kmh;
    s.trainer_speed_ms = now_ms;
  }
  return ObjectBuilder()
      .add("cadence", json_or_null(d->cadence_rpm))
      .add("trainerSpeedKmh", json_or_null(d->speed_kmh))
      .add("watts", json_or_null(d->power_w))
      .take();
}

Json decode_fec(SensorState& s, std::span<const std::uint8_t> data, std::int64_t now_ms) {
  const FecMessage message = decode_fec_message(data);
  if (const auto* speed = std::get_if<fec::Speed>(&message)) {
    s.trainer_data_ms = now_ms;
    s.trainer_speed = speed->speed_kmh;
    s.trainer_speed_ms = now_ms;
    return ObjectBuilder().add("page", 16).add("trainerSpeedKmh", json_or_null(speed->speed_kmh)).take();
  }
  if (const auto* pc = std::get_if<fec::PowerCadence>(&message)) {
    s.trainer_data_ms = now_ms;
    s.trainer_power = pc->power_w ? std::optional<double>(*pc->power_w) : std::nullopt;
    s.trainer_cadence = pc->cadence_rpm ? std::optional<double>(*pc->cadence_rpm) : std::nullopt;
    s.trainer_power_ms = now_ms;
    s.trainer_cadence_ms = now_ms;
    ObjectBuilder d;
    d.add("cadence", json_or_null(pc->cadence_rpm)).add("page", 25);
    if (pc->power_w) {
      append_sample(s.trainer_power_samples, now_ms, *pc->power_w, power_sample_window_ms);
      d.add("power3s", json_or_null(power_3s(s.trainer_power_samples, now_ms)));
    }
    d.add("watts", json_or_null(pc->power_w));
    return d.take();
  }
  return nullptr;
}

}  // namespace

std::int64_t signed_age_ms(std::int64_t now_ms, std::int64_t time_ms) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, time_ms, &age)) {
    return now_ms < time_ms ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
  }
  return age;
}

std::optional<double> update_crank_cadence(CrankTracker& t, std::uint16_t revolutions,
                                           std::uint16_t event_time, std::int64_t now_ms) {
  if (received_within(t.last_packet_ms, now_ms, crank_gap_ms)) {
    t.last_packet_ms = now_ms;
    if (!t.has_previous) {
      store_reading(t, revolutions, event_time, now_ms);
      return t.rpm;
    }
    if (revolutions == t.previous_revolutions) {
      // The stall clock keeps running from the last change.
      if (signed_age_ms(now_ms, t.last_change_ms) > crank_stall_ms) {
        t.rpm = 0.0;
        t.last_valid_ms = now_ms;
      }
      return t.rpm;
    }
    if (event_time != t.previous_event_time && signed_age_ms(now_ms, t.last_change_ms) <= crank_gap_ms) {
      const auto revs = static_cast<std::uint16_t>(revolutions - t.previous_revolutions);
      const auto ticks = static_cast<std::uint16_t>(event_time - t.previous_event_time);
      const double x = revs * 61440.0 / ticks;  // 60 s x 1024 ticks
      if (x <= max_cadence_rpm) {
        t.rpm = round_half_up(x, 1.0);
        t.last_valid_ms = now_ms;
      }
    }
    store_reading(t, revolutions, event_time, now_ms);
    return t.rpm;
  }
  // First packet, a long gap, or a time earlier than the last packet: restart.
  t.rpm.reset();
  t.last_valid_ms = 0;
  t.last_packet_ms = now_ms;
  store_reading(t, revolutions, event_time, now_ms);
  return std::nullopt;
}

void update_wheel_rate(WheelTracker& t, std::uint32_t revolutions, std::uint16_t event_time,
                       std::int64_t now_ms) {
  const std::int64_t old_packet_ms = t.last_packet_ms;
  t.last_packet_ms = now_ms;
  if (!received_within(old_packet_ms, now_ms, wheel_gap_ms) || !t.has_previous) {
    t.revs_per_second.reset();
    t.revs_valid = false;
    store_reading(t, revolutions, event_time, now_ms);
    return;
  }
  if (revolutions == t.previous_revolutions && event_time == t.previous_event_time) {
    if (signed_age_ms(now_ms, t.last_change_ms) >= wheel_stall_ms) {
      t.revs_per_second = 0.0;
      t.revs_valid = true;
    }
    return;
  }
  if (event_time != t.previous_event_time && signed_age_ms(now_ms, t.last_change_ms) < wheel_span_ms) {
    const std::uint32_t revs = revolutions - t.previous_revolutions;
    const auto ticks = static_cast<std::uint16_t>(event_time - t.previous_event_time);
    const double x = revs * 1024.0 / ticks;
    t.revs_per_second = x;
    t.revs_valid = x <= max_wheel_revs_per_second;
  } else {
    t.revs_per_second.reset();
    t.revs_valid = false;
  }
  store_reading(t, revolutions, event_time, now_ms);
}

void prune_window(SampleQueue& samples, std::int64_t now_ms, std::int64_t window_ms) {
  while (!samples.empty() && signed_age_ms(now_ms, samples.front().time_ms) > window_ms) samples.pop_front();
}

std::optional<double> window_mean(const SampleQueue& samples, std::int64_t now_ms, std::int64_t window_ms) {
  double sum = 0.0;
  std::size_t count = 0;
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    if (signed_age_ms(now_ms, it->time_ms) > window_ms) break;
    sum += it->value;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return round_half_up(sum / static_cast<double>(count), 1.0);
}

std::optional<double> power_3s(const SampleQueue& samples, std::int64_t now_ms) {
  return window_mean(samples, now_ms, power_3s_window_ms);
}

std::optional<double> rolling_rmssd(const SensorState& state, std::int64_t now_ms) {
  auto it = state.rr_samples.begin();
  while (it != state.rr_samples.end() && signed_age_ms(now_ms, it->time_ms) > rr_sample_window_ms) ++it;
  if (it == state.rr_samples.end()) return std::nullopt;
  double previous = it->value;
  double sum = 0.0;
  std::size_t count = 0;
  for (++it; it != state.rr_samples.end(); ++it) {
    const double diff = it->value - previous;
    // Successive intervals more than 25 % apart are artefacts or ectopic beats.
    if (std::fabs(diff) / previous <= 0.25) {
      sum += diff * diff;
      ++count;
    }
    previous = it->value;
  }
  if (count < 4) return std::nullopt;
  return round_half_up(std::sqrt(sum / static_cast<double>(count)), 10.0);
}

std::optional<PacketRecord> decode_sensor_packet(SensorState& state, const Json& event, std::int64_t now_ms) {
  if (!event.is_object()) return std::nullopt;
  const std::optional<Slot> slot = slot_of(event);
  if (!slot) return std::nullopt;
  const std::string& slot_name = event["sensor"].get_ref<const std::string&>();

  Json& entry = state.sensor_status[slot_name];
  if (!entry.is_object()) entry = Json{{"status", nullptr}, {"packetCount", 0}};

  const std::string* type = text_member(event, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "status") {
    Json status = event;
    status["time"] = now_ms;
    entry["status"] = std::move(status);
    const std::string* s = text_member(event, "state");
    if (s != nullptr && (*s == "idle" || *s == "failed" || *s == "searching")) forget_slot(state, *slot);
    return std::nullopt;
  }
  if (*type != "packet") return std::nullopt;

  const std::string* service = text_member(event, "service");
  const std::string* characteristic = text_member(event, "characteristic");
  const std::string* data_text = text_member(event, "data");
  if (service == nullptr || service->empty() || characteristic == nullptr || characteristic->empty() ||
      data_text == nullptr) {
    return std::nullopt;
  }
  std::string short_service = short_gatt_uuid(*service);
  std::string short_characteristic = short_gatt_uuid(*characteristic);
  const std::string* origin_text = text_member(event, "origin");
  const bool notified = origin_text == nullptr || *origin_text == "notify";
  HexBytes hex;
  const bool decodable = hex.decode(*data_text);
  const std::span<const std::uint8_t> bytes = hex.bytes();

  Json decoded = nullptr;
  if (short_characteristic == "2a19" && decodable && !bytes.empty() && bytes.front() <= 100) {
    const std::uint8_t level = bytes.front();
    if (*slot == Slot::heart) state.heart_battery_pct = level;
    if (*slot == Slot::power) state.power_battery_pct = level;
    if (*slot == Slot::cadence) state.cadence_battery_pct = level;
    decoded = ObjectBuilder().add("batteryPct", level).take();
  }
  if (!notified) return std::nullopt;

  Json& count = entry["packetCount"];
  const bool countable =
      count.is_number_unsigned() || (count.is_number_integer() && count.get<std::int64_t>() >= 0);
  count = countable ? count.get<std::uint64_t>() + 1 : std::uint64_t{1};

  PacketRecord out;
  if (decodable) {
    Json value = nullptr;
    if (short_characteristic == "2a37") {
      value = decode_heart(state, bytes, now_ms, out.accepted_rr);
    } else if (short_characteristic == "2a63") {
      value = decode_power(state, bytes, now_ms);
    } else if (short_characteristic == "2a5b" && (*slot == Slot::power || *slot == Slot::cadence)) {
      value = decode_csc(state, *slot, bytes, now_ms);
    } else if (short_characteristic == "2a64") {
      value = decode_vector(bytes);
    } else if (short_characteristic == "2ad2" && *slot == Slot::trainer) {
      value = decode_indoor_bike(state, bytes, now_ms);
    } else if (short_characteristic == fec_notify_characteristic) {
      value = decode_fec(state, bytes, now_ms);
    }
    if (!value.is_null()) decoded = std::move(value);
  }

  out.record = ObjectBuilder()
                   .add("characteristic", std::move(short_characteristic))
                   .add("decoded", std::move(decoded))
                   .add("iso", record_time_text(now_ms))
                   .add("rawHex", *data_text)
                   .add("sensor", slot_name)
                   .add("service", std::move(short_service))
                   .add("ts", now_ms)
                   .take();
  return out;
}

std::optional<std::uint32_t> wheel_circumference_from_profile(const Json& profile) {
  if (!profile.is_object()) return std::nullopt;
  const auto it = profile.find("wheelCircumferenceMm");
  if (it == profile.end() || !it->is_number()) return std::nullopt;
  constexpr double max_mm = 4294967295.0;
  if (it->is_number_unsigned()) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 4294967295U));
  }
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    return v < 0 ? 0U : static_cast<std::uint32_t>(std::min<std::int64_t>(v, 4294967295));
  }
  const double v = it->get<double>();
  if (std::isnan(v) || v <= 0.0) return 0U;
  if (v >= max_mm) return 4294967295U;
  return static_cast<std::uint32_t>(v);  // truncates toward zero
}

}  // namespace torvi::sensors
