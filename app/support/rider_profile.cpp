/*
 * Merges JSON values into a RiderProfile and turns a profile back into JSON. The merge and the
 * check for unusable keys walk the same key list and hand each value found to
 * accept_profile_value, which tries the number table, then the text table, then the two keys with
 * rules of their own. Sharing that one function keeps the two from disagreeing about a value.
 */
#include "app/support/rider_profile.hpp"

#include <cmath>

#include "app/support/json_members.hpp"
#include "app/support/json_text.hpp"
#include "app/support/number_text.hpp"
#include "app/support/utf8.hpp"

namespace torvi::rider_profile {
namespace {

// A number sent as text counts too: "72.46" gives 72.46, while text that is no finite number gives
// none, as a boolean does.
std::optional<double> numeric_update(const nlohmann::ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string())
    return parse_finite_float_text(trim_unicode_space(value.get_ref<const std::string&>()));
  return std::nullopt;
}

// Trimming comes before the cut, so outer spaces use up none of the limit, and blank text is
// refused rather than emptying a stored name.
std::optional<std::string> text_update(const nlohmann::ordered_json& value, std::size_t max_chars) {
  if (!value.is_string()) return std::nullopt;
  const auto text = trim_unicode_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(first_code_points(text, max_chars));
}

struct NumberRule {
  std::string_view key;
  double min, max, scale;
  std::optional<double> RiderProfile::*field;
};
constexpr NumberRule number_rules[] = {
    {ftp_key, 60, 550, 1, &RiderProfile::ftp_w},
    {weight_key, 35, 160, 10, &RiderProfile::weight_kg},
    {max_hr_key, 130, 225, 1, &RiderProfile::max_hr_bpm},
    {rest_hr_key, 35, 100, 1, &RiderProfile::rest_hr_bpm},
    {wheel_circumference_key, 500, 4000, 1, &RiderProfile::wheel_circumference_mm},
};

struct TextRule {
  std::string_view key;
  std::size_t max_chars;
  std::string RiderProfile::*field;
};
constexpr TextRule text_rules[] = {
    {title_key, 36, &RiderProfile::title},
    {heart_name_key, 24, &RiderProfile::heart_name},
    {power_name_key, 24, &RiderProfile::power_name},
};

// Every key of the profile, in the order they are checked.
constexpr std::string_view profile_keys[] = {
    ftp_key,   weight_key,     max_hr_key,     rest_hr_key,          wheel_circumference_key,
    title_key, heart_name_key, power_name_key, slope_difficulty_key, auto_detect_training_key};

// Stores `value` under `key` into `profile` when the key's rule takes it;
// false when the value is out of range or unusable.
bool accept_profile_value(std::string_view key, const nlohmann::ordered_json& value, RiderProfile& profile) {
  for (const auto& rule : number_rules) {
    if (key != rule.key) continue;
    const auto v = numeric_update(value);
    // The range is tested before rounding: an FTP of 59.6 is refused although it would round to
    // 60. Phrased as "not inside", the test refuses a NaN as well.
    if (!v || !(*v >= rule.min && *v <= rule.max)) return false;
    profile.*rule.field = round_half_up(*v, rule.scale);
    return true;
  }
  for (const auto& rule : text_rules) {
    if (key != rule.key) continue;
    auto text = text_update(value, rule.max_chars);
    if (!text) return false;
    profile.*rule.field = std::move(*text);
    return true;
  }
  if (key == slope_difficulty_key) {
    // Unlike the number table, this key takes no numeric text: 80 passes, "80" does not.
    if (!value.is_number()) return false;
    const double v = value.get<double>();
    if (!(v >= 0 && v <= 150)) return false;
    profile.slope_difficulty_pct = round_half_away(v);
    return true;
  }
  if (key == auto_detect_training_key && value.is_boolean()) {
    profile.auto_detect_training = value.get<bool>();
    return true;
  }
  return false;
}

// A set number as the float it is, else the default as a whole number.
nlohmann::json number_json(std::optional<double> value, int default_value) {
  return value ? nlohmann::json(*value) : nlohmann::json(default_value);
}

}  // namespace

RiderProfile normalize_profile(const nlohmann::ordered_json& update, RiderProfile current) {
  if (!update.is_object()) return current;
  for (std::string_view key : profile_keys) {
    // The result is ignored on purpose: a refused value leaves its field alone and the remaining
    // keys are still tried.
    if (const auto* value = json_member(update, key)) accept_profile_value(key, *value, current);
  }
  return current;
}

// A document that is not an object gives an empty list, the same as one whose values all pass.
std::vector<std::string_view> unusable_profile_keys(const nlohmann::ordered_json& document) {
  std::vector<std::string_view> unusable;
  if (!document.is_object()) return unusable;
  // Only takes the accepted values and is then dropped; no rule reads an earlier value, so
  // starting from the defaults does not affect the verdicts.
  RiderProfile scratch;
  for (std::string_view key : profile_keys) {
    const auto* value = json_member(document, key);
    if (value != nullptr && !accept_profile_value(key, *value, scratch)) unusable.push_back(key);
  }
  return unusable;
}

nlohmann::json rider_profile_json(const RiderProfile& profile) {
  // nlohmann::json sorts its keys, so the order of this list does not reach the output;
  // ordered_json would keep it.
  return {
      {ftp_key, number_json(profile.ftp_w, default_ftp_w)},
      {weight_key, number_json(profile.weight_kg, default_weight_kg)},
      {max_hr_key, number_json(profile.max_hr_bpm, default_max_hr_bpm)},
      {rest_hr_key, number_json(profile.rest_hr_bpm, default_rest_hr_bpm)},
      {title_key, profile.title},
      {heart_name_key, profile.heart_name},
      {power_name_key, profile.power_name},
      {wheel_circumference_key, number_json(profile.wheel_circumference_mm, default_wheel_circumference_mm)},
      {slope_difficulty_key, number_json(profile.slope_difficulty_pct, default_slope_difficulty_pct)},
      {auto_detect_training_key, profile.auto_detect_training}};
}

std::string profile_file_text(const RiderProfile& profile) {
  return pretty_json(rider_profile_json(profile), 2);
}

}  // namespace torvi::rider_profile
