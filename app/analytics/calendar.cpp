#include "app/analytics/calendar.hpp"

#include <array>
#include <cstdio>

#include "app/support/time_text.hpp"

namespace torvi::analytics {

namespace {

constexpr int first_year = 1970;
constexpr int last_year = 9999;

std::optional<int> digits(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool in_range(std::chrono::year_month_day ymd) {
  return ymd.ok() && static_cast<int>(ymd.year()) >= first_year && static_cast<int>(ymd.year()) <= last_year;
}

}  // namespace

std::optional<Date> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = digits(text.substr(0, 4));
  const auto month = digits(text.substr(5, 2));
  const auto day = digits(text.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                        std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  if (!in_range(ymd)) return std::nullopt;
  return Date{ymd};
}

std::string date_text(Date date) {
  const std::chrono::year_month_day ymd{date};
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buffer.data();
}

std::optional<Date> date_of_instant(std::int64_t unix_ms, int utc_offset_s) {
  // Years 1970 … 9999 lie far inside the int64 range; anything larger is refused before shifting.
  constexpr std::int64_t limit_ms = 253'402'300'800'000 + 86'400'000;  // 10000-01-01 plus a day
  if (unix_ms < -86'400'000 || unix_ms > limit_ms) return std::nullopt;
  const std::int64_t local_ms = unix_ms + std::int64_t{utc_offset_s} * 1000;
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::milliseconds{local_ms});
  const Date date{days};
  if (!in_range(std::chrono::year_month_day{date})) return std::nullopt;
  return date;
}

std::optional<Date> local_date_of(std::int64_t unix_ms) {
  return date_of_instant(unix_ms, local_offset_seconds(unix_ms));
}

}  // namespace torvi::analytics
