/*
 * Checks how JSON input becomes a rider profile: parsed strictly, laid over a base profile by
 * normalize_profile, and turned back to JSON for comparison. Each value is judged by itself, so
 * one that is refused leaves the base's value and does not spoil its neighbours. The last test
 * also takes a profile through its file text and back.
 */
#include "app/support/rider_profile.hpp"

#include <gtest/gtest.h>

#include "app/support/json_text.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::rider_profile {
namespace {

// The base is a fresh default profile, so a refused value shows up as the default.
nlohmann::json normalized(std::string_view update_text) {
  return rider_profile_json(normalize_profile(parse_json_strict(update_text).value(), RiderProfile{}));
}

TEST(Profile, DefaultsAreIntegers) {
  EXPECT_EQ(
      compact_json(rider_profile_json(RiderProfile{})),
      R"({"autoDetectTraining":true,"ftp":200,"heartName":"心率带","maxHr":190,"powerName":"曲柄平衡",)"
      R"("restHr":55,"slopeDifficultyPct":100,"title":"砾溪","weight":70,"wheelCircumferenceMm":2100})");
}

TEST(Profile, NumbersAreRangeCheckedAndRoundedHalfUp) {
  struct Case {
    const char* update;
    const char* key;
    // A number taken from the update prints with a fraction and an untouched default without one:
    // "250.0" was accepted, "200" was kept.
    std::string stored;  // JSON text of the stored value
  };
  // 70.25 and 62.5 are exact ties that rounding half to even would turn into 70.2 and 62. Numeric
  // text passes for ftp and weight, even padded with ideographic spaces, but not for
  // slopeDifficultyPct. Of a repeated key the last value counts.
  const Case cases[] = {
      {R"({"ftp":" 250 "})", "ftp", "250.0"},
      {R"({"ftp":600})", "ftp", "200"},
      {R"({"ftp":249.5})", "ftp", "250.0"},
      {R"({"weight":70.25})", "weight", "70.3"},
      {R"({"weight":34.9})", "weight", "70"},
      {R"({"weight":"\u300070.25\u3000"})", "weight", "70.3"},
      {R"({"maxHr":"abc"})", "maxHr", "190"},
      {R"({"restHr":"NaN"})", "restHr", "55"},
      {R"({"wheelCircumferenceMm":2096})", "wheelCircumferenceMm", "2096.0"},
      {R"({"slopeDifficultyPct":62.5})", "slopeDifficultyPct", "63.0"},
      {R"({"slopeDifficultyPct":"62"})", "slopeDifficultyPct", "100"},
      {R"({"slopeDifficultyPct":-0.1})", "slopeDifficultyPct", "100"},
      {R"({"ftp":100,"ftp":300})", "ftp", "300.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    EXPECT_EQ(compact_json(normalized(c.update)[c.key]), c.stored);
  }
}

TEST(Profile, TextsAndSwitches) {
  EXPECT_EQ(normalized(R"({"title":"\u3000"})")["title"], "砾溪");
  EXPECT_EQ(normalized(R"({"title":"  山路骑行者  "})")["title"], "山路骑行者");
  const std::string forty(40, 'x');
  EXPECT_EQ(normalized(R"({"title":")" + forty + R"("})")["title"], std::string(36, 'x'));
  // The limit of 24 counts characters, not bytes: 26 go in, and the 24 kept take 72 bytes in
  // UTF-8.
  EXPECT_EQ(
      normalized(R"({"heartName":"一二三四五六七八九十一二三四五六七八九十一二三四五六"})")["heartName"],
      "一二三四五六七八九十一二三四五六七八九十一二三四");
  // Only a JSON boolean moves the switch; the text "false" leaves it on.
  EXPECT_EQ(normalized(R"({"autoDetectTraining":"false"})")["autoDetectTraining"], true);
  EXPECT_EQ(normalized(R"({"autoDetectTraining":false})")["autoDetectTraining"], false);
  EXPECT_EQ(normalized("[]"), rider_profile_json(RiderProfile{}));
  EXPECT_EQ(normalized(R"({"other":1})"), rider_profile_json(RiderProfile{}));
}

// A stored profile is read back through the same rules: numbers become floats,
// missing keys keep their defaults and unusable values are named.
TEST(Profile, AStoredProfileWithMissingAndInvalidValuesReadsAsTheDefaults) {
  const auto stored =
      parse_json_strict(R"({"ftp":250,"weight":"heavy","maxHr":300,"title":"","autoDetectTraining":0,)"
                        R"("wheelCircumferenceMm":2105})")
          .value();
  const RiderProfile profile = normalize_profile(stored, RiderProfile{});
  EXPECT_EQ(
      compact_json(rider_profile_json(profile)),
      R"({"autoDetectTraining":true,"ftp":250.0,"heartName":"心率带","maxHr":190,"powerName":"曲柄平衡",)"
      R"("restHr":55,"slopeDifficultyPct":100,"title":"砾溪","weight":70,"wheelCircumferenceMm":2105.0})");
  EXPECT_EQ(ftp_w(profile), 250.0);
  EXPECT_EQ(weight_kg(profile), 70.0);
  EXPECT_EQ(max_hr_bpm(profile), 190.0);
  EXPECT_EQ(wheel_circumference_mm(profile), 2105u);
  EXPECT_EQ(wheel_circumference_mm(RiderProfile{}), 2100u);
  // Keys that are absent, such as restHr, are not named.
  EXPECT_EQ(unusable_profile_keys(stored),
            (std::vector<std::string_view>{"weight", "maxHr", "title", "autoDetectTraining"}));
  // The file written from it reads back with the same values, every number set.
  const RiderProfile reread = normalize_profile(parse_json_strict(profile_file_text(profile)).value(), {});
  // The JSON library compares numbers by value, so a default 70 equals a reread 70.0.
  EXPECT_EQ(rider_profile_json(reread), rider_profile_json(profile));
  EXPECT_EQ(reread.weight_kg, 70.0);
}

}  // namespace
}  // namespace torvi::rider_profile
