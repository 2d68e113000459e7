#include "app/app/handlers/dispatcher.hpp"

#include <gtest/gtest.h>

namespace torvi::handlers {
namespace {

TEST(QueryMap, DecodesLikeAFormAndKeepsTheLastValue) {
  const auto map = parse_query("a=1&&a=2&b&c=x+y%21%zz&%E9%AA%91=%FF");
  EXPECT_EQ(map.at("a"), "2");
  EXPECT_EQ(map.at("b"), "");
  EXPECT_EQ(map.at("c"), "x y!%zz");
  EXPECT_EQ(map.at("骑"), "\xEF\xBF\xBD");
  EXPECT_EQ(map.size(), 4u);
}

TEST(QueryValues, FlagsAndIntegers) {
  for (const char* yes : {"1", "true", "TRUE", "True"}) EXPECT_TRUE(query_flag(yes)) << yes;
  for (const char* no : {"", "yes", "on", "0"}) EXPECT_FALSE(query_flag(no)) << no;
  EXPECT_FALSE(query_flag(std::nullopt));

  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"-5", -5},
      {"+7", 7},
      {"90", 90},
      {" 7", std::nullopt},
      {"7d", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"+-1", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(query_i64(c.text), c.value);
  }
}

TEST(RoutePaths, IdsAndKinds) {
  EXPECT_EQ(route_id_from_path("/api/routes/jietaisi"), "jietaisi");
  EXPECT_EQ(route_id_from_path("/api/routes/"), "");
  EXPECT_EQ(route_id_from_path("/api/routes//api/routes/x"), "x");
  EXPECT_EQ(route_id_from_path("/api/routes/api/routes/x"), "api/routes/x");
  EXPECT_EQ(route_file_kind("strava-12"), 1);
  EXPECT_EQ(route_file_kind("gpx-1-ab12"), 2);
  EXPECT_EQ(route_file_kind("jietaisi"), 0);
}

}  // namespace
}  // namespace torvi::handlers
