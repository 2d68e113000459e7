#include "app/support/time_text.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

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
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  return {static_cast<std::time_t>(seconds), static_cast<int>(millis)};
}

std::tm local_tm(std::time_t seconds) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
  char buffer[128];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int local_offset_seconds(std::int64_t unix_ms) {
  return static_cast<int>(local_tm(split(unix_ms).seconds).tm_gmtoff);
}

std::string rfc3339_local_ms(std::int64_t unix_ms) {
  const auto [seconds, millis] = split(unix_ms);
  const std::tm tm = local_tm(seconds);
  const long offset = tm.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}.{:03}{}{:02}:{:02}", strftime_text(tm, "%Y-%m-%dT%H:%M:%S"), millis,
                     offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

std::string rfc3339_utc_ms(std::int64_t unix_ms) {
  const auto [seconds, millis] = split(unix_ms);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{}.{:03}Z", strftime_text(tm, "%Y-%m-%dT%H:%M:%S"), millis);
}

std::string format_local_time(std::int64_t unix_ms, const char* strftime_format) {
  return strftime_text(local_tm(split(unix_ms).seconds), strftime_format);
}

}  // namespace torvi
