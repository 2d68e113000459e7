/*
 * Formats one fixed instant in several zones and reads RFC 3339 texts back into milliseconds since
 * the epoch. The local tests switch the TZ variable of the whole process through a scoped guard,
 * so their results do not depend on the machine's own zone.
 */
#include "app/support/time_text.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace torvi {
namespace {

// Sets TZ for one test and restores it after.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    // A TZ that was absent before is removed again, so later tests get the system's default zone
    // back. The tzset after it makes the C library take up the change.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr std::int64_t instant = 1765515909042;  // 2025-12-12T05:05:09.042Z

TEST(TimeText, LocalTextCarriesMillisecondsAndNumericOffset) {
  {
    TimeZone zone("Asia/Shanghai");
    EXPECT_EQ(rfc3339_local_ms(instant), "2025-12-12T13:05:09.042+08:00");
    EXPECT_EQ(format_local_time(instant, "session-%Y-%m-%d_%H-%M-%S"), "session-2025-12-12_13-05-09");
    EXPECT_EQ(local_offset_seconds(instant), 8 * 3600);
  }
  {
    TimeZone zone("America/St_Johns");  // -03:30 in December
    EXPECT_EQ(rfc3339_local_ms(instant), "2025-12-12T01:35:09.042-03:30");
  }
  {
    TimeZone zone("UTC");
    EXPECT_EQ(rfc3339_local_ms(instant), "2025-12-12T05:05:09.042+00:00");
  }
}

TEST(TimeText, UtcTextEndsInZ) {
  EXPECT_EQ(rfc3339_utc_ms(instant), "2025-12-12T05:05:09.042Z");
  EXPECT_EQ(rfc3339_utc_ms(0), "1970-01-01T00:00:00.000Z");
  // One millisecond before the epoch has to round down to second -1 with 999 ms left over;
  // division toward zero would give second 0 and a negative remainder.
  EXPECT_EQ(rfc3339_utc_ms(-1), "1969-12-31T23:59:59.999Z");
}

TEST(TimeText, Rfc3339ReadsZonesFractionsAndRefusesTheRest) {
  const std::int64_t may_first = 1714545000000;  // 2024-05-01T06:30:00Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Offsets are subtracted to reach UTC: 14:30 at +08:00 and 02:00 at -04:30 are both 06:30Z.
  // Digits past the millisecond are cut, not rounded, so .1239 gives 123. Second 60 runs over into
  // the next minute, while 61 is refused.
  const std::vector<Case> cases = {
      {"2024-05-01T06:30:00Z", may_first},
      {"2024-05-01t06:30:00z", may_first},
      {"2024-05-01 14:30:00+08:00", may_first},
      {"2024-05-01T02:00:00-04:30", may_first},
      {"2024-05-01T06:30:00.1239Z", may_first + 123},
      {"2024-05-01T06:29:60Z", may_first},  // a leap second
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2024-05-01T06:30:00", std::nullopt},  // no zone
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T06:30:61Z", std::nullopt},
      {"2024-05-01T06:30:00.Z", std::nullopt},
      {"2024-05-01T06:30:00+0800", std::nullopt},
      {"2024-5-01T06:30:00Z", std::nullopt},
      {"2024-05-01T06:30:00Z ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace torvi
