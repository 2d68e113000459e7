/*
 * Checks that the member readers answer a JSON value of the wrong shape with an empty result, not
 * an exception, and that repeated keys read the same after strict parsing as after the library's
 * own parse.
 */
#include "app/support/json_members.hpp"

#include <gtest/gtest.h>

#include "app/support/strict_json.hpp"

namespace torvi {
namespace {

TEST(JsonMembers, WrongTypesAndNonObjectsReadAsAbsent) {
  const nlohmann::json doc = {{"ftp", 250}, {"weight", 70.5}, {"name", "骑手"}, {"busy", true}, {"off", 1}};
  // The document stores 250 as an integer and 70.5 as a float; both come back as a double.
  EXPECT_EQ(number_member(doc, "ftp"), 250.0);
  EXPECT_EQ(number_member(doc, "weight"), 70.5);
  EXPECT_EQ(number_member(doc, "name"), std::nullopt);
  EXPECT_EQ(number_member(doc, "missing"), std::nullopt);
  EXPECT_EQ(text_member(doc, "name"), "骑手");
  EXPECT_EQ(text_member(doc, "ftp"), std::nullopt);
  EXPECT_TRUE(member_is_text(doc, "name", "骑手"));
  EXPECT_FALSE(member_is_text(doc, "ftp", "250"));
  EXPECT_TRUE(member_is_true(doc, "busy"));
  EXPECT_FALSE(member_is_true(doc, "off"));  // 1 is not true
  for (const nlohmann::json& other :
       {nlohmann::json(nullptr), nlohmann::json::array({1}), nlohmann::json("ftp")}) {
    EXPECT_EQ(json_member(other, "ftp"), nullptr) << other;
  }
}

TEST(JsonMembers, RepeatedKeysReadAsThePlainObjectKeepsThem) {
  const auto body = parse_json_strict(R"({"routeId":"a","routeId":7,"name":"x","name":"y"})");
  ASSERT_TRUE(body.has_value());
  // The later value replaces the earlier: "routeId" ends as 7, and its text "a" is not fallen back
  // on.
  EXPECT_EQ(text_member(*body, "name"), "y");
  EXPECT_EQ(text_member(*body, "routeId"), std::nullopt);  // the last one is a number
  EXPECT_EQ(nlohmann::json::parse(R"({"name":"x","name":"y"})")["name"], "y");
}

}  // namespace
}  // namespace torvi
