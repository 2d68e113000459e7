// Wall-clock time and its text forms. Times are Unix milliseconds; local time
// comes from the C library (localtime_r and tm_gmtoff), as the standard
// library here has no time-zone database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvi {

// Milliseconds since the Unix epoch, from the system clock.
std::int64_t now_unix_ms();

// The local UTC offset in seconds at the given instant (east positive).
int local_offset_seconds(std::int64_t unix_ms);

// The two RFC 3339 texts hold instants of the years 0000-9999, written with four
// digits; callers replace other instants first.
// RFC 3339 with milliseconds and the local numeric offset: "2026-12-12T13:05:09.042+08:00".
std::string rfc3339_local_ms(std::int64_t unix_ms);

// RFC 3339 in UTC with milliseconds and "Z": "2026-12-12T05:05:09.042Z".
std::string rfc3339_utc_ms(std::int64_t unix_ms);
// The same text into `out`, which has room for its rfc3339_utc_ms_size
// characters, for writers of many times that need no string for each.
inline constexpr std::size_t rfc3339_utc_ms_size = 24;
void write_rfc3339_utc_ms(std::int64_t unix_ms, char* out);

// Local calendar time formatted with strftime conversions, e.g. "%Y-%m-%d_%H-%M-%S".
std::string format_local_time(std::int64_t unix_ms, const char* strftime_format);

// The instant of an RFC 3339 date and time ("2024-05-01T06:30:00.5Z",
// "2024-05-01 14:30:00+08:00"), the fraction cut to whole ms. A missing zone,
// a value out of range or any other text gives none; second 60 is accepted.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace torvi
