// The session CSV: the durable record of a ride, one `RideRow` a second.
//
// A file begins with the UTF-8 byte-order mark and a fixed 33-column header;
// every record is comma-separated, quoted only where a field holds a comma, a
// quote, CR or LF, and ends with a single LF. Numbers are written as the
// shortest text that reads back to the same double, never with an exponent or
// a trailing ".0"; an absent value is an empty field.
//
// The reader goes by column name, so files of older versions with fewer
// columns still load; it takes CR, LF and CRLF as record ends. A record longer
// than `max_ride_record_bytes` was not written by the recorder: it is read
// through without being kept and counts as damaged. The recorder flushes every record with its LF, so a
// last record that is not valid UTF-8 or lacks its record end was torn by a
// crash or a full disk while it was being appended: it is dropped and the
// rows before it are kept. A record further up that is not valid UTF-8 (or too
// long) was damaged on the disk: it alone is skipped, with a warning naming
// its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "app/recorder/ride_row.hpp"

namespace torvi::recorder {

inline constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// A recorded row takes a few hundred bytes; a ride CSV's record past this
// bound is damaged, and reading it whole could cost all the memory there is.
inline constexpr std::size_t max_ride_record_bytes = std::size_t{64} * 1024;

inline constexpr std::string_view ride_csv_header =
    "timestamp_ms,time_iso,elapsed_s,power_w,power_3s_w,heart_rate_bpm,rr_ms,cadence_rpm,"
    "balance_left_pct,balance_right_pct,crank_revs,energy_kj,heart_battery_pct,power_battery_pct,"
    "power_10s_w,power_30s_w,torque_nm,rmssd_ms,work_kj,workout_stage,workout_target_w,route_km,"
    "route_elev_m,route_lat,route_lon,speed_kmh,power_source,route_id,total_distance_km,workout_id,"
    "workout_name,power_sample_ms,heart_rate_sample_ms";

// The values of a record that only the CSV carries; they are not read back.
struct RideCsvExtras {
  std::optional<std::uint16_t> crank_revs;  // power meter's cumulative crank revolutions
  std::optional<std::uint16_t> energy_kj;   // power meter's accumulated energy
  std::optional<std::uint8_t> heart_battery_pct;
  std::optional<std::uint8_t> power_battery_pct;
  std::string power_source;  // "trainer", "power", or empty when there is no live power
  std::string route_id;      // the route being ridden
};

// What a new session CSV begins with: the byte-order mark, the header and LF.
std::string ride_csv_file_head();

// Appends one field, quoted and with inner quotes doubled only when needed.
void append_csv_field(std::string& out, std::string_view field);

// Appends the 33 fields of one record and its LF; `time_iso` is the local
// RFC 3339 form of the row's timestamp (empty without one).
void append_ride_csv_record(std::string& out, const RideRow& row, const RideCsvExtras& extras);

// One record as read: the unquoted field texts, back to back in `text`.
class CsvRecord {
 public:
  std::size_t size() const { return ends_.size(); }
  std::string_view field(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1] + 1;
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // The fields' text, unquoted, a comma after each field but the last.
  std::string_view text() const { return text_; }
  // False when the file ended inside the record, before its CR or LF.
  bool terminated() const { return terminated_; }
  // The 1-based line of the file on which the record begins.
  std::size_t line() const { return line_; }
  // True when the record was longer than its reader's bound: only the
  // beginning of its text is kept.
  bool oversized() const { return oversized_; }

 private:
  friend class CsvReader;
  std::string text_;
  std::vector<std::size_t> ends_;
  bool terminated_ = false;
  bool oversized_ = false;
  std::size_t line_ = 0;
};

// Streams a ride's CSV file record by record through a fixed buffer. Empty
// lines are skipped; fields are not trimmed; a quote closes its field's quoted
// part and the text after it joins the field. A record longer than
// `max_record_bytes` keeps only its beginning and is marked oversized. A file
// larger than any ride is refused unread (`open_ride_file`), and one that
// grows past that bound while it is read ends with EFBIG.
class CsvReader {
 public:
  static std::expected<CsvReader, std::error_code> open(
      const std::filesystem::path& path,
      std::size_t max_record_bytes = std::numeric_limits<std::size_t>::max());
  CsvReader(CsvReader&& other) noexcept;
  CsvReader& operator=(CsvReader&&) = delete;
  ~CsvReader();

  // True with the next record, false at the end of the file, or the read error.
  std::expected<bool, std::error_code> next(CsvRecord& record);

 private:
  CsvReader(std::FILE* file, std::size_t max_record_bytes);
  int peek();  // the next byte without taking it (refilling the buffer), or EOF
  // Whether `more` bytes still fit `record`; past the bound it is marked
  // oversized and keeps nothing more.
  bool room(CsvRecord& record, std::size_t more) const;

  std::FILE* file_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  int read_errno_ = 0;            // the failed read's error, 0 while none failed
  std::uint64_t bytes_read_ = 0;  // held to max_ride_file_bytes
  std::size_t line_ = 1;          // the line of the next byte: LF, CRLF and a lone CR each end one
  std::size_t max_record_bytes_;
};

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Header name → column position; a name that occurs twice maps to its later column.
using CsvHeaderIndex = std::unordered_map<std::string, std::size_t, TransparentHash, std::equal_to<>>;

// The index of a header record; leading byte-order marks of every name are dropped.
CsvHeaderIndex csv_header_index(const CsvRecord& header);

// The named column's text in `record`, or none when the header lacks the name
// or the record is shorter than that column's position.
std::optional<std::string_view> csv_field_by_name(const CsvHeaderIndex& index, const CsvRecord& record,
                                                  std::string_view name);

// The records of a session CSV under the rules above: `open` reads the header
// (failing with `std::errc::illegal_byte_sequence` when it is not UTF-8, and
// with `std::errc::file_too_large` when it is oversized), and
// `next` gives only whole UTF-8 records, dropping a torn last record and
// skipping a damaged one, each with a warning naming the file.
class RideCsvRecords {
 public:
  static std::expected<RideCsvRecords, std::error_code> open(const std::filesystem::path& path);
  const CsvHeaderIndex& header() const { return header_; }
  // True with the next whole record, false at the end of the file, or the read error.
  std::expected<bool, std::error_code> next(CsvRecord& record);

 private:
  RideCsvRecords(CsvReader reader, std::string path) : reader_(std::move(reader)), path_(std::move(path)) {}
  CsvReader reader_;
  std::string path_;
  CsvHeaderIndex header_;
  CsvRecord ahead_;  // read past a damaged record; given out next
  bool has_ahead_ = false;
  std::size_t given_ = 0;
};

// The values a reader of rows fills: all of them, or only those the GPX and
// FIT exports use (time, distance, position, elevation, speed, power, heart
// rate, cadence, pedal balance and workout stage) with `elapsed_s` the row's
// index, which spares half of a long ride's parsing; the others are then not
// read (and stay empty in a row that only such a reader fills).
enum class RideRowValues : std::uint8_t { all, exported };

// The rows of a session CSV one at a time, by column name, under the rules of
// `RideCsvRecords`: a reader of a long ride holds one record, not the ride.
class RideRowReader {
 public:
  static std::expected<RideRowReader, std::error_code> open(const std::filesystem::path& path,
                                                            RideRowValues values = RideRowValues::all);
  // True with the next row in `row` (every value of it replaced), false at
  // the end of the file, or the read error.
  std::expected<bool, std::error_code> next(RideRow& row);
  // The first row's `route_id`; none before it is read, or when it is empty.
  const std::optional<std::string>& first_route_id() const { return first_route_id_; }

 private:
  RideRowReader(RideCsvRecords records, std::vector<std::optional<std::size_t>> columns, RideRowValues values)
      : records_(std::move(records)), columns_(std::move(columns)), values_(values) {}
  RideCsvRecords records_;
  std::vector<std::optional<std::size_t>> columns_;  // of each column read back, looked up once
  RideRowValues values_;
  CsvRecord record_;
  std::size_t rows_ = 0;
  std::optional<std::string> first_route_id_;
};

struct RideCsv {
  std::vector<RideRow> rows;
  std::string route_id;  // the first row's `route_id`, else the caller's default
};

// Reads a session CSV back into rows by column name. Open and read errors are
// returned unchanged; a header that is not UTF-8 fails with
// `std::errc::illegal_byte_sequence`. A torn last record is dropped and any
// other record that is not UTF-8 skipped, each with a warning.
std::expected<RideCsv, std::error_code> read_ride_csv(const std::filesystem::path& path,
                                                      std::string_view default_route_id);

}  // namespace torvi::recorder
