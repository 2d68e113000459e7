/*
 * Builds a FIT activity file in memory, one ride row at a time. Each row with a timestamp becomes
 * a track point, which is appended as a record and added to the running totals of its lap and of
 * the session. Finishing closes the last lap, appends the summaries, fills in the header space
 * reserved at the start and adds the checksum. A definition goes out before the first message that
 * uses it, and the code writing a message must follow its field table in order and size, as
 * nothing checks the two against each other. Missing sensor readings are written as the invalid
 * value of their type.
 */
#include "app/fit/fit_activity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "app/routes/ride_physics.hpp"
#include "app/support/number_text.hpp"
#include "app/support/time_text.hpp"

namespace torvi::fit {
namespace {

constexpr std::int64_t fit_epoch_s = 631065600;                // 1989-12-31T00:00:00Z
constexpr double semicircles_per_degree = 11930464.711111112;  // 2^31 / 180
// Elevation changes below this are held back as noise when ascent is summed; see
// FitSpanTotals::add.
constexpr double ascent_hysteresis_m = 1.5;

// These stand for "no data" in their types. The 16-bit and 32-bit amounts are clamped one below
// them, so that a huge reading is not taken for a missing one.
constexpr std::uint8_t invalid_u8 = 0xFF;
constexpr std::uint16_t invalid_u16 = 0xFFFF;
constexpr std::uint32_t invalid_u32 = 0xFFFFFFFF;
constexpr std::int32_t invalid_s32 = 0x7FFFFFFF;

// Global message numbers.
constexpr std::uint16_t mesg_file_id = 0;
constexpr std::uint16_t mesg_session = 18;
constexpr std::uint16_t mesg_lap = 19;
constexpr std::uint16_t mesg_record = 20;
constexpr std::uint16_t mesg_event = 21;
constexpr std::uint16_t mesg_activity = 34;

// Local message numbers, one per message kind.
enum Local : std::uint8_t {
  // The number goes into the low four bits of a message's header byte, so it must stay below 16.
  local_file_id,
  local_event,
  local_record,
  local_lap,
  local_session,
  local_activity
};

using B = BaseType;

// Each entry is a field number, a size in bytes and a base type. The values are written in
// FitActivityWriter::add, on the first row.
constexpr std::array<FieldDefinition, 5> file_id_fields = {{
    {0, 1, B::enum_},    // type
    {1, 2, B::uint16},   // manufacturer
    {2, 2, B::uint16},   // product
    {3, 4, B::uint32z},  // serial_number
    {4, 4, B::uint32},   // time_created
}};

constexpr std::array<FieldDefinition, 4> event_fields = {{
    {253, 4, B::uint32},  // timestamp
    {0, 1, B::enum_},     // event
    {1, 1, B::enum_},     // event_type
    {4, 1, B::uint8},     // event_group
}};

// Filled by write_record. The size of its buffer is summed from this table and follows a field
// added here.
constexpr std::array<FieldDefinition, 10> record_fields = {{
    {253, 4, B::uint32},  // timestamp
    {0, 4, B::sint32},    // position_lat
    {1, 4, B::sint32},    // position_long
    {2, 2, B::uint16},    // altitude
    {3, 1, B::uint8},     // heart_rate
    {4, 1, B::uint8},     // cadence
    {5, 4, B::uint32},    // distance
    {6, 2, B::uint16},    // speed
    {7, 2, B::uint16},    // power
    {30, 1, B::uint8},    // left_right_balance
}};

// The runs total_elapsed_time to total_distance and avg_speed to total_ascent must keep the same
// order in the session table, since both messages share the functions that write them.
constexpr std::array<FieldDefinition, 15> lap_fields = {{
    {253, 4, B::uint32},  // timestamp
    {2, 4, B::uint32},    // start_time
    {7, 4, B::uint32},    // total_elapsed_time
    {8, 4, B::uint32},    // total_timer_time
    {9, 4, B::uint32},    // total_distance
    {13, 2, B::uint16},   // avg_speed
    {15, 1, B::uint8},    // avg_heart_rate
    {16, 1, B::uint8},    // max_heart_rate
    {17, 1, B::uint8},    // avg_cadence
    {19, 2, B::uint16},   // avg_power
    {20, 2, B::uint16},   // max_power
    {21, 2, B::uint16},   // total_ascent
    {0, 1, B::enum_},     // event
    {1, 1, B::enum_},     // event_type
    {33, 2, B::uint16},   // normalized_power
}};

constexpr std::array<FieldDefinition, 19> session_fields = {{
    {253, 4, B::uint32},  // timestamp
    {2, 4, B::uint32},    // start_time
    {5, 1, B::enum_},     // sport
    {6, 1, B::enum_},     // sub_sport
    {7, 4, B::uint32},    // total_elapsed_time
    {8, 4, B::uint32},    // total_timer_time
    {9, 4, B::uint32},    // total_distance
    {11, 2, B::uint16},   // total_calories
    {14, 2, B::uint16},   // avg_speed
    {16, 1, B::uint8},    // avg_heart_rate
    {17, 1, B::uint8},    // max_heart_rate
    {18, 1, B::uint8},    // avg_cadence
    {20, 2, B::uint16},   // avg_power
    {21, 2, B::uint16},   // max_power
    {22, 2, B::uint16},   // total_ascent
    {25, 2, B::uint16},   // first_lap_index
    {26, 2, B::uint16},   // num_laps
    {34, 2, B::uint16},   // normalized_power
    {48, 4, B::uint32},   // total_work
}};

// Filled directly in FitActivityWriter::finish.
constexpr std::array<FieldDefinition, 7> activity_fields = {{
    {253, 4, B::uint32},  // timestamp
    {0, 4, B::uint32},    // total_timer_time
    {1, 2, B::uint16},    // num_sessions
    {2, 1, B::enum_},     // type
    {3, 1, B::enum_},     // event
    {4, 1, B::enum_},     // event_type
    {5, 4, B::uint32},    // local_timestamp
}};

// A record message: its header byte and its fields.
constexpr std::size_t record_bytes = [] {
  // Starts at 1 for the header byte; the fields add 25, which makes 26 bytes a record.
  std::size_t bytes = 1;
  for (const FieldDefinition& field : record_fields) bytes += field.size;
  return bytes;
}();

// Generously, what a file holds besides its records and laps: the header, the
// definitions, the file id, the two timer events, the session and the activity.
constexpr std::size_t file_bytes_besides_records = 1024;

// Lays out little-endian fields in `Bytes`: a string that grows by each
// field, or a message's own fixed array that joins the file in one piece.
template <typename Bytes>
class LittleEndian {
 public:
  // Refers to the container, not to its buffer, so a writer stays usable when the string grows or
  // is resized elsewhere. The container must outlive it.
  explicit LittleEndian(Bytes& out) : out_(out) {}
  void u8(std::uint8_t v) { bytes<1>(v); }
  void u16(std::uint16_t v) { bytes<2>(v); }
  void u32(std::uint32_t v) { bytes<4>(v); }
  // The cast keeps the two's complement bits: -1 is written as four bytes of 0xFF.
  void s32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }

 private:
  template <std::size_t N>
  void bytes(std::uint32_t v) {
    // Shifting puts the low byte first whatever the machine's own byte order: 0x1234 becomes 0x34,
    // 0x12.
    std::array<char, N> little{};
    for (std::size_t i = 0; i < N; ++i)
      little[i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
    out_.append(little.data(), N);
  }
  Bytes& out_;
};

using Writer = LittleEndian<std::string>;

// One message's bytes, put together before they join the file.
template <std::size_t Capacity>
struct MessageBytes {
  std::array<char, Capacity> data{};
  std::size_t size = 0;
  void append(const char* bytes, std::size_t count) {
    // Capacity is not checked here; the caller must append no more than fits. write_record does so
    // because its buffer is sized from the fields it writes.
    std::copy_n(bytes, count, data.begin() + static_cast<std::ptrdiff_t>(size));
    size += count;
  }
};

constexpr std::uint8_t event_type_start = 0;
constexpr std::uint8_t event_type_stop_all = 4;

// `time` is already in FIT seconds, not Unix milliseconds.
void write_timer_event(Writer& w, std::uint32_t time, std::uint8_t event_type) {
  w.u8(local_event);
  w.u32(time);
  w.u8(0);  // timer
  w.u8(event_type);
  w.u8(0);  // event group
}

// Halves away from zero, then clamped; the caller has checked finiteness.
double rounded_within(double value, double low, double high) {
  return std::clamp(std::round(value), low, high);
}

std::uint32_t u32_amount(double value) {
  if (!std::isfinite(value) || value < 0.0) return invalid_u32;
  // Clamping comes before the cast, since converting a double outside the integer's range is
  // undefined.
  return static_cast<std::uint32_t>(rounded_within(value, 0.0, 4294967294.0));
}

std::uint16_t u16_amount(std::optional<double> value) {
  // Zero passes as a real amount here, unlike in u8_rate, where it means no reading.
  if (!value || !std::isfinite(*value) || *value < 0.0) return invalid_u16;
  return static_cast<std::uint16_t>(rounded_within(*value, 0.0, 65534.0));
}

std::uint8_t u8_rate(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || !(*value > 0.0)) return invalid_u8;
  return static_cast<std::uint8_t>(rounded_within(*value, 0.0, 240.0));
}

// Heart rate and cadence count only above zero; a power or speed of zero is a reading.
std::optional<double> positive_reading(std::optional<double> value) {
  // The averages use this too, so a dropped sensor that reports 0 does not pull them down.
  if (value && std::isfinite(*value) && *value > 0.0) return value;
  return std::nullopt;
}

std::optional<double> non_negative_reading(std::optional<double> value) {
  if (value && std::isfinite(*value) && *value >= 0.0) return value;
  return std::nullopt;
}

// The recorded speed, or else the speed the row's power gives on the grade at `km`.
double ridden_speed_kmh(const recorder::RideRow& row, const routes::Route& route, double km,
                        double rider_mass_kg) {
  // A recorded speed of 0 is kept. Only a missing, negative or non-finite one is replaced by the
  // estimate, in which missing power counts as 0 W.
  if (const auto speed = non_negative_reading(row.speed_kmh)) return *speed;
  return routes::speed_for_power(row.power_w.value_or(0.0), gpx::grade_around_km(route, km), rider_mass_kg);
}

std::uint32_t fit_time_of_seconds(std::int64_t seconds) {
  // Times before the format's epoch become 0 and those past 32 bits stop at the largest value;
  // Unix second 631065660 gives 60.
  if (seconds < fit_epoch_s) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(seconds - fit_epoch_s, invalid_u32));
}

// Integer division rounds toward zero, so a negative time with a remainder needs one second less:
// -1500 ms gives -2, not -1.
std::int64_t floor_seconds(std::int64_t unix_ms) { return unix_ms / 1000 - ((unix_ms % 1000 < 0) ? 1 : 0); }

void write_record(std::string& out, const gpx::TrackPoint& point, double first_km) {
  // The point only borrows its row, which must still be alive here.
  const recorder::RideRow& row = *point.row;
  MessageBytes<record_bytes> message;
  LittleEndian w(message);
  w.u8(local_record);
  w.u32(fit_time(point.timestamp_ms));
  w.s32(fit_semicircles(point.position ? std::optional(point.position->lat) : std::nullopt));
  w.s32(fit_semicircles(point.position ? std::optional(point.position->lon) : std::nullopt));
  // Stored in fifths of a metre above -500 m: 100 m becomes 3000, and anything lower than -500 m
  // becomes 0.
  const double altitude = (point.elevation_m + 500.0) * 5.0;
  w.u16(std::isfinite(altitude) ? static_cast<std::uint16_t>(rounded_within(altitude, 0.0, 65534.0))
                                : invalid_u16);
  w.u8(u8_rate(positive_reading(row.heart_rate_bpm)));
  w.u8(u8_rate(positive_reading(row.cadence_rpm)));
  // Distance counts from the first point, in centimetres: 1.5 km on is 150000. A point behind the
  // start gives 0.
  const double from_start = point.km - first_km;
  w.u32(u32_amount((from_start < 0.0 ? 0.0 : from_start) * 100000.0));
  // From km/h to mm/s: 36 km/h becomes 10000.
  w.u16(u16_amount(point.speed_kmh / 3.6 * 1000.0));
  w.u16(u16_amount(non_negative_reading(row.power_w)));
  w.u8(fit_balance_byte(row));
  out.append(message.data.data(), message.size);
}

// Elapsed and timer time (ms) and distance (cm), in the order laps and sessions both keep them.
void write_span_totals(Writer& w, const FitSpanSummary& s) {
  w.u32(u32_amount(s.elapsed_s * 1000.0));
  w.u32(u32_amount(s.timer_s * 1000.0));
  w.u32(u32_amount(s.distance_km * 100000.0));
}

// Average speed through total ascent, in the order laps and sessions both keep them.
void write_span_averages(Writer& w, const FitSpanSummary& s) {
  // A span without an average speed gets the invalid value, not a speed of 0.
  w.u16(u16_amount(s.avg_speed_kmh ? std::optional(*s.avg_speed_kmh / 3.6 * 1000.0) : std::nullopt));
  w.u8(u8_rate(s.avg_hr));
  w.u8(u8_rate(s.max_hr));
  w.u8(u8_rate(s.avg_cadence));
  w.u16(u16_amount(s.avg_power));
  w.u16(u16_amount(s.max_power));
  w.u16(u16_amount(s.ascent_m));
}

void write_lap(Writer& w, const FitSpanSummary& s) {
  w.u8(local_lap);
  // A lap's timestamp is its end; the start follows in a field of its own.
  w.u32(fit_time(s.end_ms));
  w.u32(fit_time(s.start_ms));
  write_span_totals(w, s);
  write_span_averages(w, s);
  w.u8(9);  // lap
  w.u8(1);  // stop
  w.u16(u16_amount(s.normalized_power));
}

void write_session(Writer& w, const FitSpanSummary& s, std::size_t laps) {
  w.u8(local_session);
  w.u32(fit_time(s.end_ms));
  w.u32(fit_time(s.start_ms));
  w.u8(2);  // cycling
  w.u8(6);  // indoor cycling
  write_span_totals(w, s);
  w.u16(u16_amount(s.work_kj));  // kJ of work taken as kcal eaten: a cyclist's efficiency makes them close
  write_span_averages(w, s);
  // The one session begins with the first lap, index 0.
  w.u16(0);
  w.u16(static_cast<std::uint16_t>(std::min<std::size_t>(laps, 65534)));
  w.u16(u16_amount(s.normalized_power));
  w.u32(u32_amount(s.work_kj * 1000.0));
}

}  // namespace

std::uint32_t fit_time(std::int64_t unix_ms) { return fit_time_of_seconds(floor_seconds(unix_ms)); }

std::uint32_t fit_serial_number(std::string_view session_id) {
  // The 32-bit FNV-1a hash, so the same session id gives the same serial number on each export.
  std::uint32_t hash = 2166136261u;
  for (char c : session_id) {
    // Plain char may be signed; without the cast, bytes above 127 would hash differently from one
    // platform to another.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  // Zero is the invalid value of a uint32z field, so it is replaced by 1.
  return hash == 0 ? 1 : hash;
}

std::int32_t fit_semicircles(std::optional<double> degrees) {
  if (!degrees || !std::isfinite(*degrees)) return invalid_s32;
  // A full circle is 2^32 units: 90 degrees becomes 1073741824. The clamp keeps the cast within
  // range.
  return static_cast<std::int32_t>(
      rounded_within(*degrees * semicircles_per_degree, -2147483648.0, 2147483647.0));
}

std::uint8_t fit_balance_byte(const recorder::RideRow& row) {
  // A recorded right share wins over one derived from the left: 48 % left alone gives 52 % right.
  std::optional<double> right = row.balance_right_pct;
  if (!right && row.balance_left_pct) right = 100.0 - *row.balance_left_pct;
  if (!right || !std::isfinite(*right) || *right < 0.0 || *right > 100.0) return invalid_u8;
  // The top bit marks the number as the right leg's share: 52 is 0x34 and is stored as 0xB4.
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(rounded_within(*right, 0.0, 100.0)) | 0x80);
}

// Passing an earlier result as `crc` continues the checksum over the next piece of the data.
std::uint16_t fit_crc16(std::string_view bytes, std::uint16_t crc) {
  // The format's nibble-wise CRC (CRC-16/ARC), taken four bytes at a time:
  // tables[0] holds each byte's effect on a zero CRC (the nibble steps
  // pre-run), tables[k] the same byte's effect k bytes further on.
  static constexpr std::array<std::array<std::uint16_t, 256>, 4> tables = [] {
    constexpr std::array<std::uint16_t, 16> nibbles = {0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00,
                                                       0x2800, 0xE401, 0xA001, 0x6C00, 0x7800, 0xB401,
                                                       0x5000, 0x9C01, 0x8801, 0x4400};
    std::array<std::array<std::uint16_t, 256>, 4> t{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      // Starting from zero, the byte's low nibble is taken in first, then its high one, the order
      // the format's checksum uses.
      std::uint16_t value = 0;
      std::uint16_t tmp = nibbles[value & 0xF];
      value = static_cast<std::uint16_t>(((value >> 4) & 0x0FFF) ^ tmp ^ nibbles[byte & 0xF]);
      tmp = nibbles[value & 0xF];
      value = static_cast<std::uint16_t>(((value >> 4) & 0x0FFF) ^ tmp ^ nibbles[(byte >> 4) & 0xF]);
      t[0][byte] = value;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        const std::uint16_t prior = t[k - 1][byte];
        // Runs the previous table's entry through one more zero byte, which is what a byte's
        // effect becomes when another byte follows it.
        t[k][byte] = static_cast<std::uint16_t>((prior >> 8) ^ t[0][prior & 0xFF]);
      }
    }
    return t;
  }();
  // The cast keeps bytes above 127 from turning negative, which would spoil both the XOR and the
  // table index.
  const auto at = [&bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::size_t i = 0;
  // Written as i + 4 so that input shorter than four bytes does not wrap an unsigned subtraction.
  for (; i + 4 <= bytes.size(); i += 4) {
    // The 16-bit CRC so far touches only the first two bytes of the group. The first has three
    // bytes after it and uses tables[3]; the last has none and uses tables[0].
    const auto low = static_cast<std::uint16_t>(crc ^ (at(i) | (at(i + 1) << 8)));
    crc = static_cast<std::uint16_t>(tables[3][low & 0xFF] ^ tables[2][low >> 8] ^ tables[1][at(i + 2)] ^
                                     tables[0][at(i + 3)]);
  }
  // The up to three bytes left over go one at a time, with the same result as if all had been done
  // this way.
  for (; i < bytes.size(); ++i)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ tables[0][(crc ^ at(i)) & 0xFF]);
  return crc;
}

void write_fit_definition(std::string& out, std::uint8_t local_message, std::uint16_t global_message,
                          std::span<const FieldDefinition> fields) {
  Writer w(out);
  // Bit 0x40 marks a definition; a data message has the bare local number as its header byte.
  w.u8(static_cast<std::uint8_t>(0x40 | local_message));
  w.u8(0);  // reserved
  w.u8(0);  // little-endian
  w.u16(global_message);
  // The count takes one byte, so a message can have at most 255 fields.
  w.u8(static_cast<std::uint8_t>(fields.size()));
  for (const FieldDefinition& field : fields) {
    w.u8(field.number);
    w.u8(field.size);
    w.u8(static_cast<std::uint8_t>(field.type));
  }
}

gpx::TrackPoint FitTrack::point(const recorder::RideRow& row) {
  // The timestamp must be present; FitActivityWriter::add skips rows without one before calling
  // this.
  const std::int64_t timestamp_ms = *row.timestamp_ms;
  // Taken before previous_ms_ is overwritten, as the step runs from the previous row to this one.
  const double step_s = gpx::step_duration_s(previous_ms_, timestamp_ms);
  previous_ms_ = timestamp_ms;
  gpx::TrackPoint point{.timestamp_ms = timestamp_ms, .row = &row};
  // A row with only one of the two coordinates is placed by dead reckoning, like a row with none.
  if (row.route_lat && row.route_lon) {
    point.position = gpx::LatLon{*row.route_lat, *row.route_lon};
    point.km = gpx::point_km(row, cursor_km_);
    // The recorded elevation comes first, then the route's at the recorded distance, then the
    // route's at the point's distance.
    point.elevation_m = row.route_elev_m
                            ? *row.route_elev_m
                            : gpx::elevation_at_km(*route_, row.route_km ? *row.route_km : point.km);
    point.speed_kmh = ridden_speed_kmh(row, *route_, point.km, rider_mass_kg_);
  } else {
    // The order matters: the speed uses the grade at the old cursor, the cursor then moves by that
    // speed over the step, and position and elevation are read at the new place.
    point.speed_kmh = ridden_speed_kmh(row, *route_, cursor_km_, rider_mass_kg_);
    cursor_km_ = gpx::advance_cursor(*route_, cursor_km_, step_s, point.speed_kmh);
    point.position = gpx::track_position_at_km(*route_, cursor_km_);
    point.elevation_m = row.route_elev_m ? *row.route_elev_m : gpx::elevation_at_km(*route_, cursor_km_);
    point.km = gpx::point_km(row, cursor_km_);
  }
  return point;
}

bool FitLapSplitter::starts_lap(const recorder::RideRow& row) {
  // A row without a stage counts as one with an empty name, so leaving a stage for none starts a
  // lap as well.
  const std::string_view stage =
      row.workout_stage ? std::string_view(*row.workout_stage) : std::string_view();
  // `started_` makes the first row start a lap even when its stage is empty and equals the initial
  // `stage_`. Stages A, A, B give true, false, true.
  const bool starts = !started_ || stage != stage_;
  if (starts) stage_.assign(stage);
  started_ = true;
  return starts;
}

void FitSpanTotals::add(const gpx::TrackPoint& point) {
  const recorder::RideRow& row = *point.row;
  // The first point fixes the start time, the distance origin and the elevation from which
  // climbing is measured.
  if (points_ == 0) {
    summary_.start_ms = point.timestamp_ms;
    first_km_ = point.km;
    reference_elevation_m_ = point.elevation_m;
  }
  ++points_;
  summary_.end_ms = point.timestamp_ms;
  last_km_ = point.km;
  if (const auto hr = positive_reading(row.heart_rate_bpm)) {
    hr_sum_ += *hr;
    ++hr_count_;
    summary_.max_hr = std::max(summary_.max_hr.value_or(*hr), *hr);
  }
  if (const auto cadence = positive_reading(row.cadence_rpm)) {
    cadence_sum_ += *cadence;
    ++cadence_count_;
  }
  // Zero watts is counted, so coasting lowers the average, while a row without power leaves it
  // alone.
  if (const auto power = non_negative_reading(row.power_w)) add_power(*power);
  const double elevation = point.elevation_m;
  // Climbing counts once it reaches 1.5 m above the reference. Elevations 100, 101, 102, 101, 103
  // give 2 m: 102 is counted and becomes the reference, and the later 1 m changes are ignored.
  if (elevation - reference_elevation_m_ >= ascent_hysteresis_m) {
    ascent_m_ += elevation - reference_elevation_m_;
    reference_elevation_m_ = elevation;
  } else if (reference_elevation_m_ - elevation >= ascent_hysteresis_m) {
    // A real descent lowers the reference without reducing the ascent, so the next climb is
    // measured from the low point.
    reference_elevation_m_ = elevation;
  }
}

void FitSpanTotals::add_power(double power) {
  summary_.max_power = std::max(summary_.max_power.value_or(0.0), power);
  power_sum_ += power;
  ++power_count_;
  normalized_power_.add(power);
}

FitSpanSummary FitSpanTotals::summary() const {
  FitSpanSummary s = summary_;
  // Without points there is no start or end to work from, so the summary keeps its initial values.
  if (points_ == 0) return s;
  const double count = static_cast<double>(points_);
  // Each point stands for one second of riding. Ten points a second apart span 9 s but count 10,
  // so elapsed time is raised to match; 60 points spread over 100 s give 100 s elapsed and 60 s on
  // the timer.
  s.elapsed_s = std::max((static_cast<double>(s.end_ms) - static_cast<double>(s.start_ms)) / 1000.0, count);
  s.timer_s = count;
  const double distance = last_km_ - first_km_;
  s.distance_km = distance < 0.0 ? 0.0 : distance;
  // Uses timer time, so pauses do not slow the average: 1 km in 120 points is 30 km/h.
  if (s.distance_km > 0.0 && s.timer_s > 0.0) s.avg_speed_kmh = s.distance_km / (s.timer_s / 3600.0);
  s.ascent_m = round_half_up(ascent_m_, 1.0);
  if (hr_count_ > 0) s.avg_hr = hr_sum_ / static_cast<double>(hr_count_);
  if (cadence_count_ > 0) s.avg_cadence = cadence_sum_ / static_cast<double>(cadence_count_);
  if (power_count_ > 0) s.avg_power = power_sum_ / static_cast<double>(power_count_);
  // At one second a point, summed watts are joules: 200 W over 3600 points is 720 kJ.
  s.work_kj = power_sum_ / 1000.0;
  if (const auto np = normalized_power_.watts()) s.normalized_power = round_half_away(*np);
  return s;
}

FitSpanSummary summarize_fit_span(std::span<const gpx::TrackPoint> points) {
  FitSpanTotals totals;
  for (const gpx::TrackPoint& point : points) totals.add(point);
  return totals.summary();
}

// The route is referred to while rows are added and must outlive the writer. `expected_rows` only
// sizes the first reservation; a wrong number costs memory or a reallocation, not correctness.
FitActivityWriter::FitActivityWriter(const routes::Route& route, std::string_view session_id,
                                     double rider_mass_kg, std::size_t expected_rows)
    : track_(route, rider_mass_kg), session_id_(session_id), expected_rows_(expected_rows) {}

void FitActivityWriter::add(const recorder::RideRow& row) {
  // A row without a time is left out of the records and of the totals alike.
  if (!row.timestamp_ms) return;
  const gpx::TrackPoint point = track_.point(row);
  Writer w(out_);
  // An empty buffer marks the first usable row, and it also tells finish() that there was none.
  if (out_.empty()) {
    out_.reserve(file_bytes_besides_records + (expected_rows_ + 1) * record_bytes);
    out_.resize(14);  // the header goes in front once the data size is known
    first_km_ = point.km;
    const std::uint32_t first_time = fit_time(point.timestamp_ms);
    write_fit_definition(out_, local_file_id, mesg_file_id, file_id_fields);
    w.u8(local_file_id);
    w.u8(4);     // activity
    w.u16(255);  // development
    w.u16(1);
    w.u32(fit_serial_number(session_id_));
    w.u32(first_time);
    write_fit_definition(out_, local_event, mesg_event, event_fields);
    write_timer_event(w, first_time, event_type_start);
    // Needed once only; rows after the first append just their record.
    write_fit_definition(out_, local_record, mesg_record, record_fields);
  }
  write_record(out_, point, first_km_);
  last_ms_ = point.timestamp_ms;
  // starts_lap must run for every row, so it stands first in the condition. With the order
  // swapped, the first row would skip it and the second would start a false lap.
  if (laps_.starts_lap(row) && lap_totals_) {
    lap_summaries_.push_back(lap_totals_->summary());
    // Fresh totals are in place before the row is added, so the row that changes the stage belongs
    // to the new lap.
    lap_totals_.emplace();
  }
  if (!lap_totals_) lap_totals_.emplace();
  lap_totals_->add(point);
  session_totals_.add(point);
}

// Uses the writer up: the finished text is moved out, so this may be called only once.
std::optional<std::string> FitActivityWriter::finish() && {
  if (out_.empty()) return std::nullopt;
  Writer w(out_);
  const std::uint32_t last_time = fit_time(last_ms_);
  write_timer_event(w, last_time, event_type_stop_all);

  // The last lap is still open here, and it exists because a non-empty buffer means at least one
  // row was added.
  lap_summaries_.push_back(lap_totals_->summary());
  write_fit_definition(out_, local_lap, mesg_lap, lap_fields);
  for (const FitSpanSummary& lap : lap_summaries_) write_lap(w, lap);

  const FitSpanSummary session = session_totals_.summary();
  write_fit_definition(out_, local_session, mesg_session, session_fields);
  write_session(w, session, lap_summaries_.size());

  write_fit_definition(out_, local_activity, mesg_activity, activity_fields);
  const std::int64_t last_s = floor_seconds(last_ms_);
  w.u8(local_activity);
  w.u32(last_time);
  w.u32(u32_amount(session.timer_s * 1000.0));
  w.u16(1);
  w.u8(0);   // manual
  w.u8(26);  // activity
  w.u8(1);   // stop
  // Local wall-clock time in FIT seconds: with an offset of two hours it is 7200 more than
  // last_time.
  w.u32(fit_time_of_seconds(last_s + local_offset_seconds(last_ms_)));

  // Counts what follows the 14 header bytes. It is taken before the final checksum is appended,
  // which the size must not include.
  const std::size_t data_size = out_.size() - 14;
  std::string header;
  Writer h(header);
  h.u8(14);
  h.u8(0x20);
  h.u16(2140);
  h.u32(static_cast<std::uint32_t>(data_size));
  header += ".FIT";
  // Covers the 12 header bytes written so far; its own two bytes complete the 14.
  h.u16(fit_crc16(header));
  // Must come before the file's checksum, which covers the header as well as the data.
  std::copy(header.begin(), header.end(), out_.begin());
  const std::uint16_t crc = fit_crc16(out_);
  w.u16(crc);
  return std::move(out_);
}

std::optional<std::string> write_fit_activity(std::span<const recorder::RideRow> rows,
                                              const routes::Route& route, std::string_view session_id,
                                              double rider_mass_kg) {
  FitActivityWriter writer(route, session_id, rider_mass_kg, rows.size());
  for (const recorder::RideRow& row : rows) writer.add(row);
  return std::move(writer).finish();
}

}  // namespace torvi::fit
