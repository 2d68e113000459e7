// The rider profile: its keys, its defaults and its rules, the one home of all three.
//
// `RiderProfile` is parsed once where a profile enters the program (the stored
// "profile.json" at start-up, the body of a save) and passed by value to the
// ride tick, the trainer control, the exports, the wheel speed and the
// training analysis, which read it through the accessors here so that a
// default such as the FTP of 200 W has one home. Its JSON form, written only
// for the profile routes and the stored file, is made by `rider_profile_json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvi {

namespace rider_profile {

// The saved profile in the data directory.
inline constexpr std::string_view file_name = "profile.json";
// The profile is ten short values; a file this large is damaged.
inline constexpr std::uint64_t max_file_bytes = std::uint64_t{64} * 1024;

inline constexpr std::string_view ftp_key = "ftp";
inline constexpr std::string_view weight_key = "weight";
inline constexpr std::string_view max_hr_key = "maxHr";
inline constexpr std::string_view rest_hr_key = "restHr";
inline constexpr std::string_view title_key = "title";
inline constexpr std::string_view heart_name_key = "heartName";
inline constexpr std::string_view power_name_key = "powerName";
inline constexpr std::string_view wheel_circumference_key = "wheelCircumferenceMm";
inline constexpr std::string_view slope_difficulty_key = "slopeDifficultyPct";
inline constexpr std::string_view auto_detect_training_key = "autoDetectTraining";

// Whole numbers, so that the default profile is written with integers.
inline constexpr int default_ftp_w = 200;
inline constexpr int default_weight_kg = 70;
inline constexpr int default_max_hr_bpm = 190;
inline constexpr int default_rest_hr_bpm = 55;
inline constexpr std::string_view default_title = "砾溪";
inline constexpr std::string_view default_heart_name = "心率带";
inline constexpr std::string_view default_power_name = "曲柄平衡";
inline constexpr int default_wheel_circumference_mm = 2100;
inline constexpr int default_slope_difficulty_pct = 100;
inline constexpr bool default_auto_detect_training = true;

}  // namespace rider_profile

// A number is absent until a save or the stored file sets it, and the default
// stands meanwhile. The two are kept apart because the JSON form writes a
// default as the whole number it is (200) and a set value as the float the
// normaliser made of it (200.0), as the stored files and replies always had it.
struct RiderProfile {
  std::optional<double> ftp_w;
  std::optional<double> weight_kg;  // step 0.1
  std::optional<double> max_hr_bpm;
  std::optional<double> rest_hr_bpm;
  std::optional<double> wheel_circumference_mm;
  std::optional<double> slope_difficulty_pct;
  std::string title{rider_profile::default_title};
  std::string heart_name{rider_profile::default_heart_name};
  std::string power_name{rider_profile::default_power_name};
  // Whether a saved ride is analysed for new thresholds.
  bool auto_detect_training = rider_profile::default_auto_detect_training;

  bool operator==(const RiderProfile&) const = default;
};

namespace rider_profile {

inline double ftp_w(const RiderProfile& profile) { return profile.ftp_w.value_or(default_ftp_w); }
inline double weight_kg(const RiderProfile& profile) { return profile.weight_kg.value_or(default_weight_kg); }
inline double max_hr_bpm(const RiderProfile& profile) {
  return profile.max_hr_bpm.value_or(default_max_hr_bpm);
}
inline double rest_hr_bpm(const RiderProfile& profile) {
  return profile.rest_hr_bpm.value_or(default_rest_hr_bpm);
}
inline double slope_difficulty_pct(const RiderProfile& profile) {
  return profile.slope_difficulty_pct.value_or(default_slope_difficulty_pct);
}
// Whole millimetres: a set value is rounded to them and range-checked.
inline std::uint32_t wheel_circumference_mm(const RiderProfile& profile) {
  return static_cast<std::uint32_t>(profile.wheel_circumference_mm.value_or(default_wheel_circumference_mm));
}

// A copy of `current` with the accepted keys of `update` merged in (where a key
// repeats, its last value counts). Values out of range or unusable leave the
// value as it was; nothing is clamped. Numbers are rounded (weight to 0.1, the
// others to whole units); texts are trimmed and cut to their length. An update
// that is not an object changes nothing.
RiderProfile normalize_profile(const nlohmann::ordered_json& update, RiderProfile current);

// The keys of a stored profile whose values the normaliser would not take
// (wrong type, out of range): the file was damaged or edited by hand.
std::vector<std::string_view> unusable_profile_keys(const nlohmann::ordered_json& document);

// The JSON form: every key, ascending; defaults as integers, set numbers as floats.
nlohmann::json rider_profile_json(const RiderProfile& profile);

// "profile.json" text: indented by two spaces, keys ascending, no final line feed.
std::string profile_file_text(const RiderProfile& profile);

}  // namespace rider_profile
}  // namespace torvi
