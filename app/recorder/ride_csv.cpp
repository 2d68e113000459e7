#include "app/recorder/ride_csv.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>

#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/number_text.hpp"
#include "app/support/utf8.hpp"

namespace torvi::recorder {
namespace {

constexpr std::size_t read_buffer_size = std::size_t{64} * 1024;

// The bytes that end a run of plain field text: the separator and the record ends.
constexpr std::array<bool, 256> ends_plain_run = [] {
  std::array<bool, 256> ends{};
  ends[','] = ends['\n'] = ends['\r'] = true;
  return ends;
}();

void append_number(std::string& out, const std::optional<double>& value) {
  if (value) out += plain_decimal_text(*value);  // non-finite values give the empty text
}

// Each value behind its own separating comma.
void append_numbers(std::string& out, std::initializer_list<const std::optional<double>*> values) {
  for (const auto* value : values) {
    out += ',';
    append_number(out, *value);
  }
}

template <typename Int>
void append_integer(std::string& out, const std::optional<Int>& value) {
  if (!value) return;
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *value);
  out.append(buffer.data(), result.ptr);
}

void append_text(std::string& out, const std::optional<std::string>& value) {
  if (value) append_csv_field(out, *value);
}

// Eight bytes at a time: every record of a ride is looked at.
bool is_ascii(std::string_view text) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080u) == 0;
}

bool fields_valid_utf8(const CsvRecord& record) {
  // Separators are ASCII, so an all-ASCII record is valid as a whole; otherwise
  // each field is checked alone, so bytes cannot pair up across a separator.
  if (is_ascii(record.text())) return true;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const std::string_view field = record.field(i);
    if (!is_ascii(field) && !is_valid_utf8(field)) return false;
  }
  return true;
}

// The columns read back into a `RideRow`, in the order of `Column`.
enum Column : std::size_t {
  c_timestamp_ms,
  c_elapsed_s,
  c_power_w,
  c_power_3s_w,
  c_heart_rate_bpm,
  c_rr_ms,
  c_cadence_rpm,
  c_balance_left_pct,
  c_balance_right_pct,
  c_power_10s_w,
  c_power_30s_w,
  c_torque_nm,
  c_rmssd_ms,
  c_work_kj,
  c_workout_stage,
  c_workout_target_w,
  c_route_km,
  c_route_elev_m,
  c_route_lat,
  c_route_lon,
  c_speed_kmh,
  c_route_id,
  c_total_distance_km,
  c_workout_id,
  c_workout_name,
  c_power_sample_ms,
  c_heart_rate_sample_ms,
  column_count
};

constexpr std::array<std::string_view, column_count> column_names = {
    "timestamp_ms",     "elapsed_s",         "power_w",
    "power_3s_w",       "heart_rate_bpm",    "rr_ms",
    "cadence_rpm",      "balance_left_pct",  "balance_right_pct",
    "power_10s_w",      "power_30s_w",       "torque_nm",
    "rmssd_ms",         "work_kj",           "workout_stage",
    "workout_target_w", "route_km",          "route_elev_m",
    "route_lat",        "route_lon",         "speed_kmh",
    "route_id",         "total_distance_km", "workout_id",
    "workout_name",     "power_sample_ms",   "heart_rate_sample_ms"};

std::optional<std::string_view> column_field(std::span<const std::optional<std::size_t>> columns,
                                             const CsvRecord& record, Column c) {
  if (!columns[c] || *columns[c] >= record.size()) return std::nullopt;
  return record.field(*columns[c]);
}

void assign_text(std::optional<std::string>& target, std::optional<std::string_view> field) {
  if (!field || field->empty()) {
    target.reset();
  } else if (target) {
    target->assign(*field);  // keeps the capacity of a row that is read into again
  } else {
    target.emplace(*field);
  }
}

void fill_row(RideRow& row, const CsvRecord& record, std::span<const std::optional<std::size_t>> columns,
              std::size_t index, RideRowValues values) {
  const auto decimal = [&](Column c) -> std::optional<double> {
    const auto text = column_field(columns, record, c);
    return text ? parse_finite_float_text(*text) : std::nullopt;
  };
  const auto integer = [&](Column c) -> std::optional<std::int64_t> {
    const auto text = column_field(columns, record, c);
    return text ? parse_int64_text(*text) : std::nullopt;
  };

  row.timestamp_ms = integer(c_timestamp_ms);
  row.power_w = decimal(c_power_w);
  row.cadence_rpm = decimal(c_cadence_rpm);
  row.heart_rate_bpm = decimal(c_heart_rate_bpm);
  row.balance_left_pct = decimal(c_balance_left_pct);
  row.balance_right_pct = decimal(c_balance_right_pct);
  row.route_km = decimal(c_route_km);
  row.total_distance_km = decimal(c_total_distance_km);
  assign_text(row.workout_stage, column_field(columns, record, c_workout_stage));
  row.route_elev_m = decimal(c_route_elev_m);
  row.route_lat = decimal(c_route_lat);
  row.route_lon = decimal(c_route_lon);
  row.speed_kmh = decimal(c_speed_kmh);
  if (values == RideRowValues::exported) {
    row.elapsed_s = static_cast<double>(index);
    return;
  }
  row.elapsed_s = decimal(c_elapsed_s).value_or(static_cast<double>(index));
  row.power_3s_w = decimal(c_power_3s_w);
  row.power_10s_w = decimal(c_power_10s_w);
  row.power_30s_w = decimal(c_power_30s_w);
  row.power_sample_ms = integer(c_power_sample_ms);
  row.heart_rate_sample_ms = integer(c_heart_rate_sample_ms);
  row.rr_ms = decimal(c_rr_ms);
  row.rmssd_ms = decimal(c_rmssd_ms);
  row.torque_nm = decimal(c_torque_nm);
  if (!row.torque_nm) row.torque_nm = torque_from_power(row.power_w, row.cadence_rpm);
  row.work_kj = decimal(c_work_kj);
  row.workout_target_w = decimal(c_workout_target_w);
  assign_text(row.workout_id, column_field(columns, record, c_workout_id));
  assign_text(row.workout_name, column_field(columns, record, c_workout_name));
}

}  // namespace

std::string ride_csv_file_head() {
  std::string head(utf8_bom);
  head += ride_csv_header;
  head += '\n';
  return head;
}

void append_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_ride_csv_record(std::string& out, const RideRow& row, const RideCsvExtras& extras) {
  append_integer(out, row.timestamp_ms);
  out += ',';
  if (row.timestamp_ms) out += format_local_rfc3339_ms(*row.timestamp_ms);
  out += ',';
  append_number(out, row.elapsed_s);
  append_numbers(out, {&row.power_w, &row.power_3s_w, &row.heart_rate_bpm, &row.rr_ms, &row.cadence_rpm,
                       &row.balance_left_pct, &row.balance_right_pct});
  out += ',';
  append_integer(out, extras.crank_revs);
  out += ',';
  append_integer(out, extras.energy_kj);
  out += ',';
  append_integer(
      out, extras.heart_battery_pct ? std::optional<unsigned>(*extras.heart_battery_pct) : std::nullopt);
  out += ',';
  append_integer(
      out, extras.power_battery_pct ? std::optional<unsigned>(*extras.power_battery_pct) : std::nullopt);
  append_numbers(out, {&row.power_10s_w, &row.power_30s_w, &row.torque_nm, &row.rmssd_ms, &row.work_kj});
  out += ',';
  append_text(out, row.workout_stage);
  append_numbers(out, {&row.workout_target_w, &row.route_km, &row.route_elev_m, &row.route_lat,
                       &row.route_lon, &row.speed_kmh});
  out += ',';
  append_csv_field(out, extras.power_source);
  out += ',';
  append_csv_field(out, extras.route_id);
  out += ',';
  append_number(out, row.total_distance_km);
  out += ',';
  append_text(out, row.workout_id);
  out += ',';
  append_text(out, row.workout_name);
  out += ',';
  append_integer(out, row.power_sample_ms);
  out += ',';
  append_integer(out, row.heart_rate_sample_ms);
  out += '\n';
}

namespace {

// Writes the position of each comma of `line` from `out` on and returns the
// slot after the last. Eight bytes are looked at together, so a record's
// commas cost one step each instead of a guess per byte.
std::size_t* note_commas(std::string_view line, std::size_t* out) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t commas = 0x0101010101010101ULL * static_cast<unsigned char>(',');
    for (; i + 8 <= line.size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, line.data() + i, 8);
      const std::uint64_t zero_where_comma = word ^ commas;
      // The top bit of each byte that is zero, exactly (no carry crosses bytes).
      std::uint64_t found = ~(((zero_where_comma & low7) + low7) | zero_where_comma | low7);
      for (; found != 0; found &= found - 1)
        *out++ = i + static_cast<std::size_t>(std::countr_zero(found)) / 8;
    }
  }
  for (; i < line.size(); ++i) {
    if (line[i] == ',') *out++ = i;
  }
  return out;
}

}  // namespace

std::expected<CsvReader, std::error_code> CsvReader::open(const std::filesystem::path& path,
                                                          std::size_t max_record_bytes) {
  auto opened = open_ride_file(path);
  if (!opened) return std::unexpected(opened.error());
  std::FILE* file = ::fdopen(opened->file.get(), "rb");
  if (file == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  (void)opened->file.release();  // the stream closes it from now on
  return CsvReader(file, max_record_bytes);
}

CsvReader::CsvReader(std::FILE* file, std::size_t max_record_bytes)
    : file_(file), buffer_(read_buffer_size), max_record_bytes_(max_record_bytes) {}

CsvReader::CsvReader(CsvReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      end_(other.end_),
      read_errno_(other.read_errno_),
      bytes_read_(other.bytes_read_),
      line_(other.line_),
      max_record_bytes_(other.max_record_bytes_) {}

CsvReader::~CsvReader() {
  if (file_ != nullptr) std::fclose(file_);
}

int CsvReader::peek() {
  if (pos_ == end_) {
    if (read_errno_ != 0) return EOF;
    errno = 0;
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    pos_ = 0;
    if (end_ == 0) {
      if (std::ferror(file_) != 0) read_errno_ = errno != 0 ? errno : EIO;
      return EOF;
    }
    bytes_read_ += end_;
    if (bytes_read_ > max_ride_file_bytes) {  // grown past the bound since it was opened
      read_errno_ = EFBIG;
      end_ = 0;
      return EOF;
    }
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

bool CsvReader::room(CsvRecord& record, std::size_t more) const {
  if (!record.oversized_ && more <= max_record_bytes_ - record.text_.size()) return true;
  record.oversized_ = true;
  return false;
}

std::expected<bool, std::error_code> CsvReader::next(CsvRecord& record) {
  record.text_.clear();
  record.ends_.clear();
  record.terminated_ = false;
  record.oversized_ = false;
  for (int c = peek(); c == '\r' || c == '\n'; c = peek()) {  // empty lines hold no record
    ++pos_;
    if (c == '\r' && peek() == '\n') ++pos_;
    ++line_;
  }
  record.line_ = line_;
  if (peek() == EOF) {
    if (read_errno_ != 0) return std::unexpected(std::error_code(read_errno_, std::generic_category()));
    return false;
  }
  // A plain record (no quote, no CR) wholly in the buffer, the form of nearly
  // every record, is its own text: copied whole, its commas only noted.
  const char* const start = buffer_.data() + pos_;
  if (const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_)); lf != nullptr) {
    const auto length = static_cast<std::size_t>(lf - start);
    if (length <= max_record_bytes_ && std::memchr(start, '"', length) == nullptr &&
        std::memchr(start, '\r', length) == nullptr) {
      record.text_.assign(start, length);
      record.ends_.resize(static_cast<std::size_t>(std::count(start, lf, ',')) + 1);
      *note_commas(std::string_view(start, length), record.ends_.data()) = length;
      record.terminated_ = true;
      pos_ += length + 1;
      ++line_;
      return true;
    }
  }
  std::string& text = record.text_;
  bool field_start = true;
  bool quoted = false;
  // Runs of plain bytes are copied in one piece; only the bytes that end a run
  // (separator, record end, quote) are looked at one by one.
  while (peek() != EOF) {
    const char* data = buffer_.data();
    const char* p = data + pos_;
    const char* e = data + end_;
    if (quoted) {
      const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
      if (q == nullptr) {
        if (room(record, static_cast<std::size_t>(e - p))) text.append(p, static_cast<std::size_t>(e - p));
        line_ += static_cast<std::size_t>(std::count(p, e, '\n'));
        pos_ = end_;
        continue;
      }
      if (room(record, static_cast<std::size_t>(q - p))) text.append(p, static_cast<std::size_t>(q - p));
      line_ += static_cast<std::size_t>(std::count(p, q, '\n'));
      pos_ = static_cast<std::size_t>(q - data) + 1;
      if (peek() == '"') {
        if (room(record, 1)) text += '"';
        ++pos_;
      } else {
        quoted = false;
      }
      continue;
    }
    if (field_start && *p == '"') {
      quoted = true;
      field_start = false;
      ++pos_;
      continue;
    }
    const char* q = p;
    while (q < e && !ends_plain_run[static_cast<unsigned char>(*q)]) ++q;
    if (q > p) {
      if (room(record, static_cast<std::size_t>(q - p))) text.append(p, static_cast<std::size_t>(q - p));
      field_start = false;
    }
    pos_ = static_cast<std::size_t>(q - data);
    if (q == e) continue;
    ++pos_;
    if (*q == ',') {
      if (room(record, 1)) {
        record.ends_.push_back(text.size());
        text += ',';
      }
      field_start = true;
      continue;
    }
    if (*q == '\r' && peek() == '\n') ++pos_;
    ++line_;
    record.terminated_ = true;
    break;
  }
  if (read_errno_ != 0) return std::unexpected(std::error_code(read_errno_, std::generic_category()));
  record.ends_.push_back(text.size());
  return true;
}

CsvHeaderIndex csv_header_index(const CsvRecord& header) {
  CsvHeaderIndex index;
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::string_view name = header.field(i);
    while (name.starts_with(utf8_bom)) name.remove_prefix(utf8_bom.size());
    index.insert_or_assign(std::string(name), i);
  }
  return index;
}

std::optional<std::string_view> csv_field_by_name(const CsvHeaderIndex& index, const CsvRecord& record,
                                                  std::string_view name) {
  const auto found = index.find(name);
  if (found == index.end() || found->second >= record.size()) return std::nullopt;
  return record.field(found->second);
}

std::expected<RideCsvRecords, std::error_code> RideCsvRecords::open(const std::filesystem::path& path) {
  auto reader = CsvReader::open(path, max_ride_record_bytes);
  if (!reader) return std::unexpected(reader.error());
  RideCsvRecords records(std::move(*reader), path.string());
  CsvRecord header;
  const auto got = records.reader_.next(header);
  if (!got) return std::unexpected(got.error());
  if (*got) {
    if (header.oversized()) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    if (!fields_valid_utf8(header))
      return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    records.header_ = csv_header_index(header);
  }
  return records;
}

std::expected<bool, std::error_code> RideCsvRecords::next(CsvRecord& record) {
  for (;;) {
    if (has_ahead_) {
      std::swap(record, ahead_);
      has_ahead_ = false;
    } else {
      const auto got = reader_.next(record);
      if (!got || !*got) return got;
    }
    if (record.terminated() && !record.oversized() && fields_valid_utf8(record)) {
      ++given_;
      return true;
    }
    // Only a record that ends the file may be a torn append; one with more
    // after it was damaged where it lies, and only it is lost.
    const auto more = reader_.next(ahead_);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      TORVI_LOG(warn, "torvi::recorder", "Ignored a torn last record of a ride CSV", {"path", path_},
                {"rows", given_});
      return false;
    }
    TORVI_LOG(warn, "torvi::recorder", "Skipped an unreadable record of a ride CSV", {"path", path_},
              {"line", record.line()});
    has_ahead_ = true;
  }
}

std::expected<RideRowReader, std::error_code> RideRowReader::open(const std::filesystem::path& path,
                                                                  RideRowValues values) {
  auto records = RideCsvRecords::open(path);
  if (!records) return std::unexpected(records.error());
  std::vector<std::optional<std::size_t>> columns(column_count);
  for (std::size_t c = 0; c < column_count; ++c) {
    if (const auto found = records->header().find(column_names[c]); found != records->header().end()) {
      columns[c] = found->second;
    }
  }
  return RideRowReader(std::move(*records), std::move(columns), values);
}

std::expected<bool, std::error_code> RideRowReader::next(RideRow& row) {
  const auto got = records_.next(record_);
  if (!got || !*got) return got;
  if (rows_ == 0) {
    if (const auto route = column_field(columns_, record_, c_route_id); route && !route->empty()) {
      first_route_id_ = std::string(*route);
    }
  }
  fill_row(row, record_, columns_, rows_, values_);
  ++rows_;
  return true;
}

std::expected<RideCsv, std::error_code> read_ride_csv(const std::filesystem::path& path,
                                                      std::string_view default_route_id) {
  auto reader = RideRowReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  RideCsv out;
  RideRow row;
  for (;;) {
    const auto got = reader->next(row);
    if (!got) return std::unexpected(got.error());
    if (!*got) break;
    out.rows.push_back(row);
  }
  out.route_id = reader->first_route_id().value_or(std::string(default_route_id));
  return out;
}

}  // namespace torvi::recorder
