#include "app/support/time_text.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace torvi {
namespace {

// Sets TZ for one test and restores it after.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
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
  EXPECT_EQ(rfc3339_utc_ms(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace torvi
