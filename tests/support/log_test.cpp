#include "app/support/log.hpp"

#include <gtest/gtest.h>

namespace torvi::log {
namespace {

TEST(LogFilter, DefaultDirectiveLetsProgramInfoAndOthersWarnThrough) {
  const Filter filter = filter_from_variable(nullptr);
  EXPECT_TRUE(filter.enabled(Level::info, "torvi"));
  EXPECT_TRUE(filter.enabled(Level::info, "torvi::app::network"));
  EXPECT_FALSE(filter.enabled(Level::debug, "torvi::main"));
  EXPECT_FALSE(filter.enabled(Level::info, "hyper"));
  EXPECT_TRUE(filter.enabled(Level::warn, "hyper"));
  EXPECT_FALSE(filter.enabled(Level::info, "torvix"));  // not below "torvi"
}

TEST(LogFilter, VariableValues) {
  struct Case {
    const char* name;
    const char* value;
    Level level;
    const char* target;
    bool expected;
  };
  const Case cases[] = {
      {"empty silences errors", "", Level::error, "torvi", false},
      {"debug reaches every target", "debug", Level::debug, "other", true},
      {"one invalid item falls back to the default", "debug,torvi=loud", Level::debug, "other", false},
      {"default after invalid still has torvi info", "debug,=info", Level::info, "torvi::fan", true},
      {"more specific target wins", "torvi=debug,torvi::fan=error", Level::warn, "torvi::fan", false},
      {"less specific still applies elsewhere", "torvi=debug,torvi::fan=error", Level::debug, "torvi::app",
       true},
      {"bare target means every level", "torvi::recorder", Level::trace, "torvi::recorder", true},
      {"off switches a target off", "info,torvi=off", Level::error, "torvi", false},
      {"level names ignore case", "WARN", Level::warn, "x", true},
      {"empty items are skipped", ",,info,", Level::info, "x", true},
      {"not UTF-8 falls back", "\xFF", Level::info, "torvi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_from_variable(c.value).enabled(c.level, c.target), c.expected);
  }
}

}  // namespace
}  // namespace torvi::log
