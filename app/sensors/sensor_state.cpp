/*
 * Turns what four device slots report into live values and, for notified packets, into one line of
 * JSON for the raw log. Packets given as bytes and packets given as JSON events meet in
 * apply_packet, which makes sure the slot has a status entry, takes a battery level, counts the
 * packet and picks a decoder by characteristic. A decoder updates the state first and then writes
 * its object straight into the unfinished record, so one that returns false must have written
 * nothing. Cumulative counters pass through trackers that compare a reading with the stored one. A
 * status of idle, failed or searching clears the slot's values and restarts its trackers.
 */
#include "app/sensors/sensor_state.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include "app/sensors/fec.hpp"
#include "app/sensors/gatt.hpp"
#include "app/support/ascii.hpp"
#include "app/support/json_members.hpp"
#include "app/support/json_writer.hpp"
#include "app/support/number_text.hpp"
#include "app/support/time_text.hpp"

namespace torvi::sensors {

// An extreme pair is written as [maximum, minimum]. Outside the unnamed
// namespace, so that the JSON writer's templates find it by its argument.
template <typename T>
void append_json_value(TextOut& out, const MaxMin<T>& pair) {
  out += '[';
  append_json_value(out, pair.maximum);
  out += ',';
  append_json_value(out, pair.minimum);
  out += ']';
}

namespace {

constexpr std::int64_t crank_gap_ms = 10000;   // a longer gap restarts the crank tracker
constexpr std::int64_t crank_stall_ms = 4000;  // unchanged revolutions this long mean 0 rpm
// A faster result is dropped and the previous cadence stays in place.
constexpr double max_cadence_rpm = 260.0;
constexpr std::uint64_t wheel_gap_ms = 4500;   // a longer gap restarts the wheel tracker
constexpr std::int64_t wheel_stall_ms = 3000;  // an unchanged reading this long means a valid 0
// The 16-bit event time counts 1/1024 s and wraps every 64 s, so a difference over a longer span
// would be ambiguous; this limit stays below one wrap.
constexpr std::int64_t wheel_span_ms = 60000;
constexpr double max_wheel_revs_per_second = 30.0;
constexpr std::int64_t power_3s_window_ms = 3200;

// Compared with the result of short_gatt_uuid, so it must be spelled exactly as that function
// returns it.
constexpr std::string_view fec_notify_characteristic = "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e";

// The string members an event is read from, found in one walk over its
// members rather than a lookup each; a member that is missing or not a
// string stays null.
struct EventText {
  // The pointers borrow from the event and are valid while it lives unchanged.
  const std::string* sensor = nullptr;
  const std::string* type = nullptr;
  const std::string* service = nullptr;
  const std::string* characteristic = nullptr;
  const std::string* data = nullptr;
  const std::string* origin = nullptr;
};

// The event must be an object: get_ref throws for another JSON type, so the caller checks first.
EventText event_text(const Json& event) {
  using namespace std::string_view_literals;
  EventText t;
  for (const auto& [key, value] : event.get_ref<const Json::object_t&>()) {
    // A member of the wrong type counts as missing. An "origin" of 5, for example, leaves origin
    // null, which decode_sensor_packet reads as a notification.
    if (!value.is_string()) continue;
    const std::string* text = &value.get_ref<const std::string&>();
    if (key == "sensor"sv) {
      t.sensor = text;
    } else if (key == "type"sv) {
      t.type = text;
    } else if (key == "service"sv) {
      t.service = text;
    } else if (key == "characteristic"sv) {
      t.characteristic = text;
    } else if (key == "data"sv) {
      t.data = text;
    } else if (key == "origin"sv) {
      t.origin = text;
    }
  }
  return t;
}

// The bytes of a packet's hexadecimal data. Notifications are short, so they
// are decoded into a fixed buffer; only longer values use the heap.
class HexBytes {
 public:
  // Hexadecimal in either case; an odd length or another character fails.
  bool decode(std::string_view text) {
    // Fails before size_ is set, so bytes() is empty after an odd length on a fresh object.
    if (text.size() % 2 != 0) return false;
    size_ = text.size() / 2;
    std::uint8_t* out = small_.data();
    // Up to 64 bytes, or 128 digits, stay in the fixed buffer.
    if (size_ > small_.size()) {
      large_.resize(size_);
      out = large_.data();
    }
    for (std::size_t i = 0; i < size_; ++i) {
      const int hi = hex_value(text[2 * i]);
      const int lo = hex_value(text[2 * i + 1]);
      // size_ is already set here, so after a failure bytes() has the full length but not the full
      // content; callers go by the return value.
      if (hi < 0 || lo < 0) return false;
      out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
  }
  // The span points into this object, which must outlive it and stay in place.
  std::span<const std::uint8_t> bytes() const {
    // Repeats the size test of decode, so that it picks the buffer decode filled.
    return size_ > small_.size() ? std::span<const std::uint8_t>(large_) : std::span(small_.data(), size_);
  }

 private:
  std::array<std::uint8_t, 64> small_{};
  std::vector<std::uint8_t> large_;
  std::size_t size_ = 0;
};

// Makes this reading the one the next is compared with and restarts the stall clock. Call it for a
// changed reading or a restart; calling it for a repeated one would keep the cadence from falling
// to 0.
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

// Also sets last_packet_ms to 0, which received_within counts as never, so the next packet starts
// afresh instead of being compared with counters from before the break.
void forget(CrankTracker& t) { t = CrankTracker{}; }
void forget(WheelTracker& t) { t = WheelTracker{}; }

// The new sample has age 0, so pruning after the push cannot remove it.
void append_sample(SampleQueue& samples, std::int64_t now_ms, double value, std::int64_t window_ms) {
  samples.push_back({now_ms, value});
  prune_window(samples, now_ms, window_ms);
}

// The local time of the record; a time the calendar cannot show (outside
// years 1 ... 9999) is replaced by the current time. Notifications arrive many
// times a second, so the text of the last whole second is kept and only its
// milliseconds are rewritten; the local offset cannot change within a second.
// The text is appended to `out`.
void append_record_time(TextOut& out, std::int64_t now_ms) {
  // One day of margin at either end keeps the local offset from moving the date out of the
  // four-digit years.
  constexpr std::int64_t earliest_ms = -62135596800000 + 86400000;  // 0001-01-02T00:00:00Z
  constexpr std::int64_t latest_ms = 253402214400000;               // 9999-12-31T00:00:00Z
  if (now_ms < earliest_ms || now_ms > latest_ms) now_ms = now_unix_ms();

  struct Cached {
    // No time divided by 1000 can reach this value, so the first call on a thread fills the cache.
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::string text;
  };
  // A cache per thread needs no lock.
  thread_local Cached cache;
  // Rounds down for times before 1970 too, so that the milliseconds stay within 0 to 999: -1 gives
  // second -1 and 999 ms, where plain division would give second 0 and -1 ms.
  const std::int64_t second = now_ms >= 0 ? now_ms / 1000 : -((999 - now_ms) / 1000);
  const auto millis = static_cast<int>(now_ms - second * 1000);
  // The cached text holds the milliseconds of the call that filled it; they are skipped below and
  // written from millis instead.
  if (second != cache.second) cache = Cached{second, rfc3339_local_ms(now_ms)};
  // Relies on a four-digit year, which the range check above ensures, and on three digits of
  // milliseconds in the text.
  constexpr std::size_t at = 20;  // the milliseconds after "YYYY-MM-DDTHH:MM:SS."
  out.append(cache.text.data(), at);
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  // What follows the milliseconds is the offset from UTC.
  out.append(cache.text.data() + at + 3, cache.text.size() - at - 3);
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
      // The counters may have started again by the next connection, so a difference from the old
      // readings would mean nothing.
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

// Each decoder applies its packet to the state and writes the "decoded" object
// to `out`; when the payload does not parse it writes nothing and returns false.
bool decode_heart(SensorState& s, std::span<const std::uint8_t> data, std::int64_t now_ms,
                  std::vector<double>& accepted, TextOut& out) {
  const auto result = parse_heart_rate_measurement(data);
  const HeartRateMeasurement* m = parsed(result);
  // Returns before the first write to the state or the output, which the caller's fallback relies
  // on.
  if (m == nullptr) return false;
  s.heart_rate = static_cast<double>(m->heart_rate);
  s.heart_rate_ms = now_ms;
  // Replaces the whole list. A packet without RR intervals gives an empty one, which also clears
  // last_rr while the samples already queued stay.
  accepted = filter_rr_intervals(m->rr_intervals.value_or(std::vector<double>{}));
  s.last_rr = accepted.empty() ? std::nullopt : std::optional<double>(accepted.back());
  // The intervals of one packet share its receive time; their order in the queue is what
  // rolling_rmssd compares.
  for (const double rr : accepted) s.rr_samples.push_back({now_ms, rr});
  prune_window(s.rr_samples, now_ms, rr_sample_window_ms);
  // "rr" holds the intervals as sent, before filtering, while "rmssd" is computed from the
  // accepted ones, this packet's included.
  ObjectWriter(out)
      .add("bpm", m->heart_rate)
      .add("contact", m->sensor_contact)
      .add("energy", m->energy_expended)
      .add("flags", m->flags)
      .add("rmssd", rolling_rmssd(s, now_ms))
      .add("rr", m->rr_intervals)
      .close();
  return true;
}

bool decode_power(SensorState& s, std::span<const std::uint8_t> data, std::int64_t now_ms, TextOut& out) {
  const auto result = parse_cycling_power_measurement(data);
  const CyclingPowerMeasurement* m = parsed(result);
  if (m == nullptr) return false;
  s.meter_power = static_cast<double>(m->power_w);
  s.meter_power_ms = now_ms;
  append_sample(s.meter_power_samples, now_ms, m->power_w, power_sample_window_ms);

  std::optional<double> left;
  // Without the reference flag the stored balance is left alone. With a true flag the percentage
  // is stored as the left share; with a false one the side is unknown, so the stored value is
  // cleared although its time is renewed.
  if (m->balance_reference_left.has_value()) {
    if (*m->balance_reference_left) left = m->pedal_balance_pct;
    s.balance_left = left;
    s.balance_ms = now_ms;
  }
  // A packet without energy keeps the last known total.
  if (m->accumulated_energy_kj) s.meter_energy_kj = m->accumulated_energy_kj;
  std::optional<double> cadence;
  // A count without its event time gives no rate, so both must be present.
  if (m->crank_revolutions && m->crank_event_time) {
    s.meter_crank_revolutions = m->crank_revolutions;
    // May return the cadence held from an earlier packet, or nothing right after a restart.
    cadence = update_crank_cadence(s.meter_crank, *m->crank_revolutions, *m->crank_event_time, now_ms);
  }

  // "balance" is the percentage as sent. The left and right shares appear when the reference is
  // the left pedal: 52.5 gives 47.5 for the right.
  ObjectWriter(out)
      .add("angleRange", m->extreme_angles)
      .add("balance", m->pedal_balance_pct)
      .add("balanceLeft", left)
      .add("balanceRight", left ? std::optional<double>(100.0 - *left) : std::nullopt)
      .add("bottomAngle", m->bottom_dead_spot_angle)
      .add("cadenceRpm", cadence)
      .add("crankRevs", m->crank_revolutions)
      .add("crankTick", m->crank_event_time)
      .add("energy", m->accumulated_energy_kj)
      .add("flags", m->flags)
      .add("forceRange", m->extreme_forces)
      .add("offset", m->offset_compensation)
      .add("power3s", power_3s(s.meter_power_samples, now_ms))
      .add("referenceLeft", m->balance_reference_left)
      .add("topAngle", m->top_dead_spot_angle)
      .add("torque", m->accumulated_torque_nm)
      .add("torqueCrank", m->torque_source_crank)
      .add("torqueRange", m->extreme_torques_nm)
      .add("watts", m->power_w)
      .add("wheelRevs", m->wheel_revolutions)
      .add("wheelTick", m->wheel_event_time)
      .close();
  return true;
}

bool decode_csc(SensorState& s, Slot slot, std::span<const std::uint8_t> data, std::int64_t now_ms,
                TextOut& out) {
  const auto result = parse_csc_measurement(data);
  const CscMeasurement* m = parsed(result);
  if (m == nullptr) return false;
  // The two slots are separate devices with unrelated counters, so they must not share a tracker.
  // apply_packet lets no other slot get here.
  CrankTracker& crank = slot == Slot::power ? s.power_csc_crank : s.cadence_csc_crank;
  WheelTracker& wheel = slot == Slot::power ? s.power_csc_wheel : s.cadence_csc_wheel;
  if (m->wheel_revolutions && m->wheel_event_time) {
    update_wheel_rate(wheel, *m->wheel_revolutions, *m->wheel_event_time, now_ms);
  }
  if (m->crank_revolutions && m->crank_event_time) {
    update_crank_cadence(crank, *m->crank_revolutions, *m->crank_event_time, now_ms);
  }
  // The cadence comes from the tracker rather than the packet, so a packet with wheel data alone
  // still shows the last known value.
  ObjectWriter(out)
      .add("cadenceRpm", crank.rpm)
      .add("crankRevs", m->crank_revolutions)
      .add("crankTick", m->crank_event_time)
      .add("flags", m->flags)
      .add("wheelRevs", m->wheel_revolutions)
      .add("wheelTick", m->wheel_event_time)
      .close();
  return true;
}

// Touches no state; the result goes into the record alone.
bool decode_vector(std::span<const std::uint8_t> data, TextOut& out) {
  const auto result = parse_cycling_power_vector(data);
  const CyclingPowerVector* v = parsed(result);
  if (v == nullptr) return false;
  constexpr const char* directions[] = {"未知", "切向", "径向", "横向"};
  ObjectWriter w(out);
  // Masking with 3 keeps the index within the four names.
  w.add("crankRevs", v->crank_revolutions)
      .add("crankTick", v->crank_event_time)
      .add("direction", directions[static_cast<std::size_t>(v->direction) & 3U])
      .add("firstAngle", v->first_crank_angle)
      .add("flags", v->flags);
  if (const auto* forces = std::get_if<VectorForces>(&v->magnitudes)) {
    w.add("magnitudes", forces->values_n).add("unit", "N");
  } else if (const auto* torques = std::get_if<VectorTorques>(&v->magnitudes)) {
    w.add("magnitudes", torques->values_nm).add("unit", "N·m");
  } else {
    // Neither kind of magnitude is present, so both members are written as null and the set of
    // keys stays the same.
    w.add("magnitudes", nullptr).add("unit", nullptr);
  }
  w.close();
  return true;
}

bool decode_indoor_bike(SensorState& s, std::span<const std::uint8_t> data, std::int64_t now_ms,
                        TextOut& out) {
  const auto result = parse_indoor_bike_data(data);
  const IndoorBikeData* d = parsed(result);
  if (d == nullptr) return false;
  // Renewed by a packet that parses even when it carries none of the three values below.
  s.trainer_data_ms = now_ms;
  // A packet may omit a value. An omitted one keeps its old reading and time and so ages out by
  // itself: a packet with speed alone does not make the power look fresh.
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
  ObjectWriter(out)
      .add("cadence", d->cadence_rpm)
      .add("trainerSpeedKmh", d->speed_kmh)
      .add("watts", d->power_w)
      .close();
  return true;
}

bool decode_fec(SensorState& s, std::span<const std::uint8_t> data, std::int64_t now_ms, TextOut& out) {
  const FecMessage message = decode_fec_message(data);
  if (const auto* speed = std::get_if<fec::Speed>(&message)) {
    s.trainer_data_ms = now_ms;
    s.trainer_speed = speed->speed_kmh;
    s.trainer_speed_ms = now_ms;
    ObjectWriter(out).add("page", 16).add("trainerSpeedKmh", speed->speed_kmh).close();
    return true;
  }
  if (const auto* pc = std::get_if<fec::PowerCadence>(&message)) {
    s.trainer_data_ms = now_ms;
    // Unlike indoor bike data, this message speaks for both values, so a missing one clears what
    // was stored while its time is still renewed.
    s.trainer_power = pc->power_w ? std::optional<double>(*pc->power_w) : std::nullopt;
    s.trainer_cadence = pc->cadence_rpm ? std::optional<double>(*pc->cadence_rpm) : std::nullopt;
    s.trainer_power_ms = now_ms;
    s.trainer_cadence_ms = now_ms;
    ObjectWriter w(out);
    w.add("cadence", pc->cadence_rpm).add("page", 25);
    // Missing power adds no sample, so it does not pull the mean down, and "power3s" is then left
    // out.
    if (pc->power_w) {
      append_sample(s.trainer_power_samples, now_ms, *pc->power_w, power_sample_window_ms);
      w.add("power3s", power_3s(s.trainer_power_samples, now_ms));
    }
    w.add("watts", pc->power_w).close();
    return true;
  }
  // Other messages change nothing, and the record gets null as its decoding.
  return false;
}

// The slot's entry of the status map, made {"status": null, "packetCount": 0}
// when it is missing or not an object.
Json& slot_entry(Json& all, Slot slot) {
  Json& entry = all[std::string(slot_name(slot))];
  if (!entry.is_object()) entry = Json{{"status", nullptr}, {"packetCount", 0}};
  return entry;
}

// Looks before it edits, so a packet from a slot already listed causes no edit here.
void ensure_slot_entry(SensorState& state, Slot slot) {
  const Json& all = state.sensor_status.json();
  const std::string_view name = slot_name(slot);
  if (all.is_object()) {
    const auto found = all.find(name);
    if (found != all.end() && found->is_object()) return;
  }
  state.sensor_status.edit([slot](Json& edited) { slot_entry(edited, slot); });
}

// Replaces the status alone; the packet count runs on across reconnections.
void store_slot_status(SensorState& state, Slot slot, Json status) {
  state.sensor_status.edit([&](Json& all) { slot_entry(all, slot)["status"] = std::move(status); });
}

// A packet's value: its bytes, unless the text it arrived as was not
// hexadecimal, and that text when it came as text (written to the raw log as
// received; otherwise the bytes are written as upper-case hex).
struct PacketPayload {
  // Both views borrow from the caller, whose buffers must live until apply_packet returns.
  std::span<const std::uint8_t> bytes;
  bool decodable = true;
  std::optional<std::string_view> received_hex;
};

// Applies one packet of `slot` received at `now_ms`; the record for a notified
// one. Empty UUID texts make it nothing.
std::optional<PacketRecord> apply_packet(SensorState& state, Slot slot, std::string_view service,
                                         std::string_view characteristic, const PacketPayload& payload,
                                         bool notified, std::int64_t now_ms) {
  // Done before the UUID check, so that even a packet ignored below makes its slot appear in the
  // map.
  ensure_slot_entry(state, slot);
  if (service.empty() || characteristic.empty()) return std::nullopt;
  const std::string short_service = short_gatt_uuid(service);
  const std::string short_characteristic = short_gatt_uuid(characteristic);
  const bool decodable = payload.decodable;
  const std::span<const std::uint8_t> bytes = payload.bytes;

  std::optional<std::uint8_t> battery_pct;
  // Runs before the check for notifications because a battery level may come from a read. A level
  // above 100 is ignored. The trainer has no battery field, but its level still reaches the
  // record.
  if (short_characteristic == "2a19" && decodable && !bytes.empty() && bytes.front() <= 100) {
    const std::uint8_t level = bytes.front();
    if (slot == Slot::heart) state.heart_battery_pct = level;
    if (slot == Slot::power) state.power_battery_pct = level;
    if (slot == Slot::cadence) state.cadence_battery_pct = level;
    battery_pct = level;
  }
  // A read ends here: it is neither counted nor decoded nor logged.
  if (!notified) return std::nullopt;

  state.sensor_status.edit([&](Json& all) {
    Json& count = slot_entry(all, slot)["packetCount"];
    // A new entry's 0 is a signed JSON integer, while a stored count is unsigned, so both kinds
    // are accepted. 41 becomes 42; null, text or a negative number starts again at 1.
    const bool countable =
        count.is_number_unsigned() || (count.is_number_integer() && count.get<std::int64_t>() >= 0);
    count = countable ? count.get<std::uint64_t>() + 1 : std::uint64_t{1};
  });

  // The record, keys in ascending order: characteristic, decoded, iso, rawHex,
  // sensor, service, ts. "decoded" is the packet's own decoding, else the
  // battery level, else null.
  PacketRecord out;
  // Two characters for a byte of hex, plus room for the rest, to spare the string from growing
  // repeatedly.
  out.record_text.reserve(256 + 2 * bytes.size());
  TextOut text(out.record_text);
  text += "{\"characteristic\":";
  append_json_string(text, short_characteristic);
  text += ",\"decoded\":";
  bool written = false;
  // Data that was not valid hexadecimal skips the decoders, but the packet is still counted and
  // logged.
  if (decodable) {
    if (short_characteristic == "2a37") {
      written = decode_heart(state, bytes, now_ms, out.accepted_rr, text);
    } else if (short_characteristic == "2a63") {
      written = decode_power(state, bytes, now_ms, text);
    } else if (short_characteristic == "2a5b" && (slot == Slot::power || slot == Slot::cadence)) {
      // Limited to the two slots that own CSC trackers; indoor bike data is likewise limited to
      // the trainer.
      written = decode_csc(state, slot, bytes, now_ms, text);
    } else if (short_characteristic == "2a64") {
      written = decode_vector(bytes, text);
    } else if (short_characteristic == "2ad2" && slot == Slot::trainer) {
      written = decode_indoor_bike(state, bytes, now_ms, text);
    } else if (short_characteristic == fec_notify_characteristic) {
      written = decode_fec(state, bytes, now_ms, text);
    }
  }
  if (!written) {
    if (battery_pct) {
      ObjectWriter(text).add("batteryPct", *battery_pct).close();
    } else {
      text += "null";
    }
  }
  text += ",\"iso\":\"";  // the time text is plain ASCII
  append_record_time(text, now_ms);
  text += "\",\"rawHex\":";
  // Keeps the sender's letter case and also text that could not be decoded.
  if (payload.received_hex) {
    append_json_string(text, *payload.received_hex);
  } else {
    append_json_string(text, upper_hex(bytes));
  }
  text += ",\"sensor\":";
  append_json_string(text, slot_name(slot));
  text += ",\"service\":";
  append_json_string(text, short_service);
  text += ",\"ts\":";
  append_json_value(text, now_ms);
  text += '}';
  // The record is written through the TextOut, so it has to be flushed before the string is
  // returned.
  text.flush();
  return out;
}

}  // namespace

std::optional<double> update_crank_cadence(CrankTracker& t, std::uint16_t revolutions,
                                           std::uint16_t event_time, std::int64_t now_ms) {
  // A packet up to 10 s before or after the last one continues the run. A tracker that has seen
  // none has time 0, which fails this test and leads to the restart below.
  if (received_within(t.last_packet_ms, now_ms, crank_gap_ms)) {
    t.last_packet_ms = now_ms;
    if (!t.has_previous) {
      store_reading(t, revolutions, event_time, now_ms);
      return t.rpm;
    }
    // The stored reading stays as it is, so the next turn is timed from the last counted one.
    // Until the stall limit the old cadence is returned without renewing last_valid_ms, which lets
    // a reader see its age.
    if (revolutions == t.previous_revolutions) {
      // The stall clock keeps running from the last change.
      if (signed_age_ms(now_ms, t.last_change_ms) > crank_stall_ms) {
        t.rpm = 0.0;
        t.last_valid_ms = now_ms;
      }
      return t.rpm;
    }
    // Equal event times would divide by zero, and a long span could hide a wrap of the 16-bit
    // clock.
    if (event_time != t.previous_event_time && signed_age_ms(now_ms, t.last_change_ms) <= crank_gap_ms) {
      // Subtraction works on int, so the cast back to 16 bits is what handles the wrap: from 65535
      // to 2 gives 3 revolutions. The ticks work alike: from 65000 to 488 gives 1024.
      const auto revs = static_cast<std::uint16_t>(revolutions - t.previous_revolutions);
      const auto ticks = static_cast<std::uint16_t>(event_time - t.previous_event_time);
      // 3 revolutions in 2048 ticks, or 2 s, give 90 rpm.
      const double x = revs * 61440.0 / ticks;  // 60 s x 1024 ticks
      if (x <= max_cadence_rpm) {
        t.rpm = round_half_up(x, 1.0);
        t.last_valid_ms = now_ms;
      }
    }
    // Stored even when the result was rejected, so a counter that jumps spoils one step and the
    // next is measured from the new value.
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
  // Saved before it is overwritten, because the gap test needs the time of the previous packet.
  const std::int64_t old_packet_ms = t.last_packet_ms;
  t.last_packet_ms = now_ms;
  if (!received_within(old_packet_ms, now_ms, wheel_gap_ms) || !t.has_previous) {
    t.revs_per_second.reset();
    t.revs_valid = false;
    store_reading(t, revolutions, event_time, now_ms);
    return;
  }
  // Both numbers must repeat here, unlike for the crank. Equal revolutions with a new event time
  // go on below and give a valid rate of 0 at once.
  if (revolutions == t.previous_revolutions && event_time == t.previous_event_time) {
    if (signed_age_ms(now_ms, t.last_change_ms) >= wheel_stall_ms) {
      t.revs_per_second = 0.0;
      t.revs_valid = true;
    }
    return;
  }
  if (event_time != t.previous_event_time && signed_age_ms(now_ms, t.last_change_ms) < wheel_span_ms) {
    // Unsigned subtraction handles the 32-bit wrap. A counter that went back, from 100 to 40,
    // gives a huge difference, and the rate is flagged invalid.
    const std::uint32_t revs = revolutions - t.previous_revolutions;
    const auto ticks = static_cast<std::uint16_t>(event_time - t.previous_event_time);
    // 4 revolutions in 512 ticks give 8 per second. The factor is a double, so the product cannot
    // overflow 32 bits.
    const double x = revs * 1024.0 / ticks;
    t.revs_per_second = x;
    t.revs_valid = x <= max_wheel_revs_per_second;
  } else {
    // Revolutions without a new event time, or too long a span, clear the rate; the crank tracker
    // keeps its old value in that case.
    t.revs_per_second.reset();
    t.revs_valid = false;
  }
  store_reading(t, revolutions, event_time, now_ms);
}

// Relies on the samples being in time order, since it stops at the first one inside the window. A
// sample exactly window_ms old stays, and so does one stamped ahead of now_ms, whose age is
// negative.
void prune_window(SampleQueue& samples, std::int64_t now_ms, std::int64_t window_ms) {
  while (!samples.empty() && signed_age_ms(now_ms, samples.front().time_ms) > window_ms) samples.pop_front();
}

std::optional<double> window_mean(const SampleQueue& samples, std::int64_t now_ms, std::int64_t window_ms) {
  double sum = 0.0;
  std::size_t count = 0;
  // Walking from the newest end lets a short window read a few samples of a longer queue: 3.2 s
  // out of the 32 s kept.
  for (const auto& sample : std::views::reverse(samples)) {
    if (signed_age_ms(now_ms, sample.time_ms) > window_ms) break;
    sum += sample.value;
    ++count;
  }
  if (count == 0) return std::nullopt;
  // Samples of 200 and 203 have the mean 201.5 and give 202.
  return round_half_up(sum / static_cast<double>(count), 1.0);
}

std::optional<double> power_3s(const SampleQueue& samples, std::int64_t now_ms) {
  return window_mean(samples, now_ms, power_3s_window_ms);
}

std::optional<double> rolling_rmssd(const SensorState& state, std::int64_t now_ms) {
  // The state is const here, so expired samples are skipped rather than removed.
  auto it = state.rr_samples.begin();
  while (it != state.rr_samples.end() && signed_age_ms(now_ms, it->time_ms) > rr_sample_window_ms) ++it;
  if (it == state.rr_samples.end()) return std::nullopt;
  double previous = it->value;
  double sum = 0.0;
  std::size_t count = 0;
  for (++it; it != state.rr_samples.end(); ++it) {
    // From 800 to 900 ms is 12.5 % and adds 10000 to the sum; from 800 to 1100 ms is 37.5 % and is
    // left out.
    const double diff = it->value - previous;
    // Successive intervals more than 25 % apart are artefacts or ectopic beats.
    if (std::fabs(diff) / previous <= 0.25) {
      sum += diff * diff;
      ++count;
    }
    // Moves on after a rejected pair too, so neighbours are compared and not values across a gap.
    // In 800, 1200, 810 both steps are rejected, at 50 % and 32.5 %.
    previous = it->value;
  }
  // Four differences take at least five samples.
  if (count < 4) return std::nullopt;
  // Differences of 10, 20, 20 and 10 have a mean square of 250, whose root of 15.81 is rounded to
  // 15.8.
  return round_half_up(std::sqrt(sum / static_cast<double>(count)), 10.0);
}

std::optional<PacketRecord> apply_ble_packet(SensorState& state, const BlePacket& packet) {
  // There is no received text, so the record shows the bytes as upper-case hex.
  const PacketPayload payload{packet.bytes, true, std::nullopt};
  return apply_packet(state, packet.slot, packet.service, packet.characteristic, payload,
                      packet.origin == PacketOrigin::notify, packet.received_at_ms);
}

void apply_slot_status(SensorState& state, const SlotStatus& status) {
  // Uses the member names of a JSON status event, so the status map looks alike whichever way the
  // change arrived.
  Json stored{{"type", "status"},
              {"sensor", slot_name(status.slot)},
              {"name", status.device_name},
              {"state", state_name(status.state)},
              {"detail", status.detail},
              {"canControl", status.can_control},
              {"time", status.received_at_ms}};
  store_slot_status(state, status.slot, std::move(stored));
  // The status just stored stays in the map; forgetting affects the measured values alone.
  if (status.state == SlotState::idle || status.state == SlotState::failed ||
      status.state == SlotState::searching) {
    forget_slot(state, status.slot);
  }
}

std::optional<PacketRecord> decode_sensor_packet(SensorState& state, const Json& event, std::int64_t now_ms) {
  if (!event.is_object()) return std::nullopt;
  const EventText fields = event_text(event);
  if (fields.sensor == nullptr) return std::nullopt;
  const std::optional<Slot> slot = parse_slot_name(*fields.sensor);
  if (!slot) return std::nullopt;
  ensure_slot_entry(state, *slot);

  const std::string* type = fields.type;
  if (type == nullptr) return std::nullopt;
  if (*type == "status") {
    // Copied because the event is const. Its other members are kept, while "time" is set to the
    // receive time even if the event brought its own.
    Json status = event;
    status["time"] = now_ms;
    store_slot_status(state, *slot, std::move(status));
    const auto s = text_member(event, "state");
    if (s && (*s == "idle" || *s == "failed" || *s == "searching")) forget_slot(state, *slot);
    return std::nullopt;
  }
  if (*type != "packet") return std::nullopt;

  if (fields.service == nullptr || fields.characteristic == nullptr || fields.data == nullptr) {
    return std::nullopt;
  }
  // An event without an origin counts as notified, so it is counted and logged.
  const bool notified = fields.origin == nullptr || *fields.origin == "notify";
  HexBytes hex;
  // A failure does not end the call: the payload carries the flag, and the text is logged as it
  // came.
  const bool decodable = hex.decode(*fields.data);
  const PacketPayload payload{hex.bytes(), decodable, *fields.data};
  return apply_packet(state, *slot, *fields.service, *fields.characteristic, payload, notified, now_ms);
}

}  // namespace torvi::sensors
