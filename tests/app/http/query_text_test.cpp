/*
 * Checks that parse_query decodes form-style text, lets a later duplicate win and leaves a
 * malformed escape such as %zz as it stands.
 */
#include "app/app/http/query_text.hpp"

#include <gtest/gtest.h>

namespace torvi::http {
namespace {

TEST(QueryMap, DecodesLikeAFormAndKeepsTheLastValue) {
  const auto map = parse_query("a=1&&a=2&b&c=x+y%21%zz&%E9%AA%91=%FF");
  EXPECT_EQ(map.at("a"), "2");
  EXPECT_EQ(map.at("b"), "");
  EXPECT_EQ(map.at("c"), "x y!%zz");
  // The lone byte FF is not valid UTF-8, so it becomes U+FFFD, whose three bytes are expected
  // here.
  EXPECT_EQ(map.at("骑"), "\xEF\xBF\xBD");
  EXPECT_EQ(map.size(), 4u);
}

}  // namespace
}  // namespace torvi::http
