/*
 * Checks the conversions between date text, dates and instants, and the limits of the years they
 * accept.
 */
#include "app/analytics/calendar.hpp"

#include <gtest/gtest.h>

namespace torvi::analytics {
namespace {

TEST(Calendar, AcceptsOnlyRealDaysOfTheYears1970To9999) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refused texts cover a year below the range, 29 February in a common year, month 13, a
  // one-digit month and a trailing space.
  const Case cases[] = {{"2026-12-12", true},  {"1970-01-01", true},  {"9999-12-31", true},
                        {"1969-12-31", false}, {"0001-01-01", false}, {"2026-02-29", false},
                        {"2026-13-01", false}, {"2026-1-01", false},  {"2026-01-01 ", false}};
  for (const auto& c : cases) {
    const auto date = parse_date(c.text);
    EXPECT_EQ(date.has_value(), c.ok) << c.text;
    if (date) {
      EXPECT_EQ(date_text(*date), c.text);
    }
  }
}

TEST(Calendar, InstantsAreDatedInTheGivenOffsetWithinTheYearRange) {
  constexpr std::int64_t evening_utc = 1'765'569'600'000;  // 2025-12-12T20:00:00Z
  EXPECT_EQ(date_text(*date_of_instant(evening_utc, 0)), "2025-12-12");
  // Eight hours after 20:00 is 04:00 on the next day.
  EXPECT_EQ(date_text(*date_of_instant(evening_utc, 8 * 3600)), "2025-12-13");
  EXPECT_FALSE(date_of_instant(-86'400'000LL * 400, 0));
  EXPECT_FALSE(date_of_instant(253'402'300'800'000, 0));  // year 10000
  // The largest instant must be refused without overflowing on the way.
  EXPECT_FALSE(date_of_instant(INT64_MAX, 0));
}

}  // namespace
}  // namespace torvi::analytics
