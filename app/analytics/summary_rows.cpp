/*
 * Reads a ride CSV but parses only the columns a summary needs. The header is searched once for
 * the position of each column, and the loop then picks fields by index from one reused record. An
 * absent column or a short record leaves the field unset, while a failure to open or read ends the
 * call with the error.
 */
#include "app/analytics/summary_rows.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "app/support/number_text.hpp"

namespace torvi::analytics {

namespace {

// The order must match the names below, since a Column value indexes both that table and the
// positions found in the header.
enum Column : std::size_t {
  c_timestamp,
  c_power,
  c_heart,
  c_route_km,
  c_total_km,
  c_elevation,
  c_route_id,
  count
};
constexpr std::array<std::string_view, count> names = {
    "timestamp_ms", "power_w", "heart_rate_bpm", "route_km", "total_distance_km", "route_elev_m", "route_id"};

// Records of one file are about as long as each other: the first one gives
// the row count, so the rows are allocated once instead of grown and copied.
// Up to a day of rows; longer files grow as usual.
std::size_t expected_rows(const std::filesystem::path& path, const recorder::CsvRecord& first) {
  constexpr std::size_t most = 86'400;
  std::error_code error;
  const auto bytes = std::filesystem::file_size(path, error);
  // The result is only a hint for reserve, so an unknown file size is no failure.
  if (error) return 0;
  const std::size_t record_bytes = first.text().size() + 1;  // its record end
  // A first record of 99 characters in a 360,000-byte file gives 360,000 / 100 + 1 = 3601 rows.
  return std::min<std::size_t>(most, bytes / record_bytes + 1);
}

}  // namespace

std::expected<recorder::RideCsv, std::error_code> read_summary_rows(const std::filesystem::path& path,
                                                                    std::string_view default_route_id) {
  auto records = recorder::RideCsvRecords::open(path);
  if (!records) return std::unexpected(records.error());
  std::array<std::optional<std::size_t>, count> at{};
  for (std::size_t c = 0; c < count; ++c) {
    if (const auto found = records->header().find(names[c]); found != records->header().end()) {
      at[c] = found->second;
    }
  }
  recorder::RideCsv out;
  out.route_id = std::string(default_route_id);
  recorder::CsvRecord record;
  const auto field = [&](Column c) -> std::optional<std::string_view> {
    // Tests the column before the record size, because the index exists only when the header named
    // it.
    if (!at[c] || *at[c] >= record.size()) return std::nullopt;
    return record.field(*at[c]);
  };
  const auto decimal = [&](Column c) -> std::optional<double> {
    const auto text = field(c);
    return text ? parse_finite_float_text(*text) : std::nullopt;
  };
  for (;;) {
    const auto got = records->next(record);
    if (!got) return std::unexpected(got.error());
    if (!*got) break;
    // The rows are empty only at the first record, so the route id comes from that record alone
    // and the reservation happens once. An empty id keeps the caller's default.
    if (out.rows.empty()) {
      if (const auto route = field(c_route_id); route && !route->empty()) out.route_id = std::string(*route);
      out.rows.reserve(expected_rows(path, record));
    }
    recorder::RideRow row;
    if (const auto text = field(c_timestamp)) row.timestamp_ms = parse_int64_text(*text);
    row.power_w = decimal(c_power);
    row.heart_rate_bpm = decimal(c_heart);
    row.route_km = decimal(c_route_km);
    row.total_distance_km = decimal(c_total_km);
    row.route_elev_m = decimal(c_elevation);
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace torvi::analytics
