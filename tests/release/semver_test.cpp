/*
 * Tests which offered versions count as an update to the running one, and which texts parse as a
 * version at all. Eligibility needs higher precedence, and a further rule keeps pre-releases from
 * being offered to a stable version.
 */
#include "app/release/semver.hpp"

#include <gtest/gtest.h>

namespace torvi::release {
namespace {

// value() throws when a text does not parse, so a mistyped table entry fails the test and cannot
// pass as ineligible.
bool eligible(std::string_view current, std::string_view offered) {
  return is_eligible_update(parse_semver(current).value(), parse_semver(offered).value());
}

TEST(SemVer, EligibleOffersFollowPrecedenceAndThePreReleaseRule) {
  struct Case {
    const char* current;
    const char* offered;
    bool eligible;
  };
  // Build metadata adds no precedence, so 0.1.2 is no update to 0.1.2+local.1. Numeric identifiers
  // compare as numbers: alpha.10 follows alpha.9, though as text it would sort before it.
  const Case cases[] = {
      {"0.1.2", "0.1.3", true},
      {"0.1.2", "1.0.0", true},
      {"0.1.2", "0.1.2", false},
      {"0.1.2", "0.1.1", false},
      {"0.1.2", "0.1.3-beta.1", false},
      {"0.1.2", "0.1.3+build.7", false},
      {"0.2.0-beta.1", "0.2.0-beta.2", true},
      {"0.2.0-beta.1", "0.2.0", true},
      {"0.2.0-beta.1", "0.2.0-alpha", false},
      {"0.1.2+local.1", "0.1.2", false},
      {"0.1.9", "0.1.10", true},
      {"1.0.0-alpha.9", "1.0.0-alpha.10", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-beta.11", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eligible(c.current, c.offered), c.eligible) << c.current << " -> " << c.offered;
}

TEST(SemVer, StrictParsing) {
  // The last entry has 20 digits and exceeds the 64-bit maximum of 18446744073709551615.
  const char* refused[] = {"v0.1.3",
                           "0.01.3",
                           " 0.1.3",
                           "0.1.3 ",
                           "0.1",
                           "0.1.3.4",
                           "0.1.3-",
                           "0.1.3-a..b",
                           "0.1.3-01",
                           "0.1.3+",
                           "0.1.3-a_b",
                           "",
                           "99999999999999999999.0.0"};
  for (const char* text : refused) EXPECT_FALSE(parse_semver(text)) << text;
  const auto version = parse_semver("1.2.3-rc.01a.7+build.007");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->patch, 3u);
  ASSERT_EQ(version->prerelease.size(), 3u);
  EXPECT_EQ(std::get<std::string>(version->prerelease[1]), "01a");  // alphanumeric: a leading zero is fine
  // Build identifiers stay text, so 007 keeps its zeros.
  EXPECT_EQ(version->build, (std::vector<std::string>{"build", "007"}));
}

}  // namespace
}  // namespace torvi::release
