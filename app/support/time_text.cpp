/*
 * Converts between Unix milliseconds and text, in UTC or local time. The RFC 3339 writers share
 * one calendar routine that knows nothing of zones: local time is made by shifting the instant
 * first and appending the offset afterwards. The C library is asked for the zone's rules and for
 * free-form formats. The parser walks the text once with a cursor and gives none as soon as a part
 * does not fit.
 */
#include "app/support/time_text.hpp"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>

namespace torvi {
namespace {

struct Split {
  std::time_t seconds;
  int millis;
};

// Floor division so instants before 1970 keep a millisecond part in 0..999.
Split split(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  // Division truncates toward zero: -1 ms gives 0 s and -1 ms, which becomes -1 s and 999 ms here.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  return {static_cast<std::time_t>(seconds), static_cast<int>(millis)};
}

// `localtime_r` fills the caller's own struct, whereas `localtime` shares a static one between
// threads.
std::tm local_tm(std::time_t seconds) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

// "YYYY-MM-DDTHH:MM:SS.mmm" of an instant already shifted to its zone, into
// `out` (civil_text_size chars), from H. Hinnant's days-to-civil algorithm: no
// C library call, and every year of 0000-9999 written with four digits.
constexpr std::size_t civil_text_size = 23;

void write_civil_text(std::int64_t unix_ms, char* out) {
  // Rounds down for negative instants too: -1 gives day -1, which leaves 86399999 as the
  // millisecond of the day.
  std::int64_t days = unix_ms >= 0 ? unix_ms / 86400000 : -((-unix_ms + 86399999) / 86400000);
  const std::int64_t ms_of_day = unix_ms - days * 86400000;
  // Counts days from 0000-03-01 instead of 1970-01-01. With years starting in March, the leap day
  // comes last and shifts no other month.
  days += 719468;
  // An era is 400 years, always 146097 days. Day 719468 (1970-01-01) lies in era 4 with `doe`
  // 135080, which gives `yoe` 369 and `doy` 306.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 days span each run of five. For `doy` 306, `mp` is 10
  // and `day` is 1, so the month is January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::memcpy(out, "0000-00-00T00:00:00.000", civil_text_size);
  const auto put = [out](std::size_t at, std::int64_t value, std::size_t digits) {
    // Fills from the last digit backwards, so short values keep leading zeros: 7 in three digits
    // is "007". Digits beyond the width are dropped.
    for (std::size_t i = digits; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, ms_of_day / 3600000, 2);
  put(14, ms_of_day / 60000 % 60, 2);
  put(17, ms_of_day / 1000 % 60, 2);
  put(20, ms_of_day % 1000, 3);
}

std::string civil_text(std::int64_t unix_ms) {
  std::string text(civil_text_size, '\0');
  write_civil_text(unix_ms, text.data());
  return text;
}

std::string strftime_text(const std::tm& tm, const char* format) {
  char buffer[128];
  // `strftime` returns 0 when the text and its terminator do not fit the buffer, so the result is
  // then empty.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The offset in force at that instant, so it can differ between summer and winter dates.
int local_offset_seconds(std::int64_t unix_ms) {
  return static_cast<int>(local_tm(split(unix_ms).seconds).tm_gmtoff);
}

std::string rfc3339_local_ms(std::int64_t unix_ms) {
  const int offset = local_offset_seconds(unix_ms);
  // Splitting the magnitude keeps the sign out of the digits: -12600 s becomes "-03:30".
  const int magnitude = offset < 0 ? -offset : offset;
  const int hours = magnitude / 3600 % 100;
  const int minutes = magnitude % 3600 / 60;
  std::string text = civil_text(unix_ms + std::int64_t{offset} * 1000);
  const char zone[] = {offset < 0 ? '-' : '+',
                       static_cast<char>('0' + hours / 10),
                       static_cast<char>('0' + hours % 10),
                       ':',
                       static_cast<char>('0' + minutes / 10),
                       static_cast<char>('0' + minutes % 10)};
  text.append(zone, sizeof zone);
  return text;
}

std::string rfc3339_utc_ms(std::int64_t unix_ms) {
  std::string text(rfc3339_utc_ms_size, '\0');
  write_rfc3339_utc_ms(unix_ms, text.data());
  return text;
}

// Writes 24 characters and no terminator; `out` must have room for them.
void write_rfc3339_utc_ms(std::int64_t unix_ms, char* out) {
  write_civil_text(unix_ms, out);
  out[civil_text_size] = 'Z';
}

std::string format_local_time(std::int64_t unix_ms, const char* strftime_format) {
  return strftime_text(local_tm(split(unix_ms).seconds), strftime_format);
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  std::size_t at = 0;
  // Reads exactly `digits` decimal digits. The cursor moves only on success.
  const auto number = [&](std::size_t digits) -> std::optional<int> {
    if (at + digits > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char c = text[at + k];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += digits;
    return value;
  };
  // Takes one character out of `options`, or leaves the cursor where it is, so optional parts can
  // be probed.
  const auto literal = [&](std::string_view options) {
    if (at >= text.size() || options.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  const auto year = number(4);
  if (!year || !literal("-")) return std::nullopt;
  const auto month = number(2);
  if (!month || !literal("-")) return std::nullopt;
  const auto day = number(2);
  if (!day || !literal("Tt ")) return std::nullopt;
  const auto hour = number(2);
  if (!hour || !literal(":")) return std::nullopt;
  const auto minute = number(2);
  if (!minute || !literal(":")) return std::nullopt;
  const auto second = number(2);
  if (!second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                         std::chrono::day(unsigned(*day))};
  // `ok()` knows month lengths and leap years, so 2023-02-29 is refused. Second 60 is let through
  // for leap seconds and counts as the first second of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::int64_t millis = 0;
  if (literal(".")) {
    const std::size_t start = at;
    // The scale falls 100, 10, 1, then stays 0: ".5" gives 500 ms, and ".1239" gives 123 with the
    // further digits read but not counted.
    for (std::int64_t scale = 100; at < text.size() && text[at] >= '0' && text[at] <= '9';
         ++at, scale /= 10) {
      millis += (text[at] - '0') * scale;
    }
    if (at == start) return std::nullopt;
  }
  std::int64_t offset_s = 0;
  if (!literal("Zz")) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const std::int64_t sign = text[at++] == '-' ? -1 : 1;
    const auto offset_h = number(2);
    if (!offset_h || !literal(":")) return std::nullopt;
    const auto offset_m = number(2);
    if (!offset_m || *offset_h > 23 || *offset_m > 59) return std::nullopt;
    offset_s = sign * (*offset_h * 3600 + *offset_m * 60);
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int seconds_of_day = *hour * 3600 + *minute * 60 + *second;
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00:00+02:00 is 10:00:00 UTC.
  const std::int64_t seconds = days * 86400 + seconds_of_day - offset_s;
  return seconds * 1000 + millis;
}

}  // namespace torvi
