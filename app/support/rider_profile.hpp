// The rider profile's keys and the values assumed where the profile has none.
//
// The profile document is built, checked and saved by the profile handler;
// the ride tick, the trainer control, the exports, the sensor state and the
// training analysis only read it. They all read it through here, so that a
// default such as the FTP of 200 W has one home. A reader whose key holds no
// number falls back to the default of the same key.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/support/json_members.hpp"

namespace torvi::rider_profile {

// The saved profile in the data directory.
inline constexpr std::string_view file_name = "profile.json";
// The profile is ten short values; a file this large is damaged.
inline constexpr std::uint64_t max_file_bytes = 64 * 1024;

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

inline double ftp_w(const nlohmann::json& profile) {
  return number_member(profile, ftp_key).value_or(default_ftp_w);
}

inline double weight_kg(const nlohmann::json& profile) {
  return number_member(profile, weight_key).value_or(default_weight_kg);
}

inline double max_hr_bpm(const nlohmann::json& profile) {
  return number_member(profile, max_hr_key).value_or(default_max_hr_bpm);
}

inline double slope_difficulty_pct(const nlohmann::json& profile) {
  return number_member(profile, slope_difficulty_key).value_or(default_slope_difficulty_pct);
}

// Only a stored true asks for the analysis after a ride is saved; a profile
// without the key never does.
inline bool auto_detect_training(const nlohmann::json& profile) {
  return member_is_true(profile, auto_detect_training_key);
}

}  // namespace torvi::rider_profile
