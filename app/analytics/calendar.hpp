// Calendar dates of the training analytics: whole local days, written
// "%Y-%m-%d".
//
// Rides are dated by the local calendar day they started on. Only the years
// 1970 to 9999 are accepted: a corrupt time stamp (a year 0001 or 9999 ride)
// must not stretch the daily load chart over millions of days.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvi::analytics {

using Date = std::chrono::sys_days;

// The date text "YYYY-MM-DD" of a real day of the years 1970 … 9999; none otherwise.
std::optional<Date> parse_date(std::string_view text);

// "YYYY-MM-DD".
std::string date_text(Date date);

// The local calendar day of `unix_ms` given the local UTC offset at that
// instant; none outside the years 1970 … 9999.
std::optional<Date> date_of_instant(std::int64_t unix_ms, int utc_offset_s);

// The local calendar day of `unix_ms` in the machine's time zone.
std::optional<Date> local_date_of(std::int64_t unix_ms);

}  // namespace torvi::analytics
