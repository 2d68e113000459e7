/*
 * Checks and merges changes to the rider profile, key by key. accepted_profile_value holds the
 * rule for each key and returns the value to store or none; normalize_profile uses it to merge an
 * update, and unusable_profile_keys uses it to find bad values in a document, so both judge alike.
 * A new key needs an entry in profile_keys, without which it is ignored, and a rule, without which
 * its values are refused. The functions share no mutable state.
 */
#include "app/app/handlers/profile.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "app/support/json_members.hpp"
#include "app/support/number_text.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/utf8.hpp"

namespace torvi::handlers {
namespace {

// Takes a JSON number or a string holding one, so " 250 " counts as 250. Any other type gives
// none.
std::optional<double> numeric_update(const nlohmann::ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string())
    return parse_finite_float_text(trim_unicode_space(value.get_ref<const std::string&>()));
  return std::nullopt;
}

// Trimming comes before the cut, so outer spaces do not use up the length, which counts code
// points rather than bytes. Text of spaces alone gives none, and the stored text then stays.
std::optional<std::string> text_update(const nlohmann::ordered_json& value, std::size_t max_chars) {
  if (!value.is_string()) return std::nullopt;
  const auto text = trim_unicode_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(first_code_points(text, max_chars));
}

// Every key of the profile, in the order they are checked.
constexpr std::string_view profile_keys[] = {rider_profile::ftp_key,
                                             rider_profile::weight_key,
                                             rider_profile::max_hr_key,
                                             rider_profile::rest_hr_key,
                                             rider_profile::wheel_circumference_key,
                                             rider_profile::title_key,
                                             rider_profile::heart_name_key,
                                             rider_profile::power_name_key,
                                             rider_profile::slope_difficulty_key,
                                             rider_profile::auto_detect_training_key};

// The value stored for `key` when an update brings `value`; none when the
// value is out of range or unusable.
std::optional<nlohmann::json> accepted_profile_value(std::string_view key,
                                                     const nlohmann::ordered_json& value) {
  using namespace rider_profile;
  // Both bounds are inclusive. The scale is handed to round_half_up, 10 for the weight and 1 for
  // the other keys.
  struct NumberKey {
    std::string_view key;
    double min, max, scale;
  };
  static constexpr NumberKey number_keys[] = {{ftp_key, 60, 550, 1},
                                              {weight_key, 35, 160, 10},
                                              {max_hr_key, 130, 225, 1},
                                              {rest_hr_key, 35, 100, 1},
                                              {wheel_circumference_key, 500, 4000, 1}};
  for (const auto& k : number_keys) {
    if (key != k.key) continue;
    const auto v = numeric_update(value);
    // The range is checked before rounding: 59.6 for ftp_key is refused, not rounded up to 60.
    // Written as a negated range, the test would also refuse NaN, for which both comparisons are
    // false.
    if (!v || !(*v >= k.min && *v <= k.max)) return std::nullopt;
    return round_half_up(*v, k.scale);
  }

  struct TextKey {
    std::string_view key;
    std::size_t max_chars;
  };
  static constexpr TextKey text_keys[] = {{title_key, 36}, {heart_name_key, 24}, {power_name_key, 24}};
  for (const auto& k : text_keys) {
    if (key != k.key) continue;
    auto text = text_update(value, k.max_chars);
    if (!text) return std::nullopt;
    return std::move(*text);
  }

  // Unlike the number keys above, this one takes no numeric strings: 100 is accepted and "100" is
  // refused. The range again applies to the unrounded value, so 150.2 is refused.
  if (key == slope_difficulty_key) {
    if (!value.is_number()) return std::nullopt;
    const double v = value.get<double>();
    if (!(v >= 0 && v <= 150)) return std::nullopt;
    return round_half_away(v);
  }
  // Only a JSON boolean is taken here. Anything else, including a key with no rule above, ends in
  // the refusal below.
  if (key == auto_detect_training_key && value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

}  // namespace

// Has the same ten keys as profile_keys. These values do not pass through accepted_profile_value,
// so a changed default has to be kept within its range by hand.
nlohmann::json default_profile() {
  using namespace rider_profile;
  return {{ftp_key, default_ftp_w},
          {weight_key, default_weight_kg},
          {max_hr_key, default_max_hr_bpm},
          {rest_hr_key, default_rest_hr_bpm},
          {title_key, default_title},
          {heart_name_key, default_heart_name},
          {power_name_key, default_power_name},
          {wheel_circumference_key, default_wheel_circumference_mm},
          {slope_difficulty_key, default_slope_difficulty_pct},
          {auto_detect_training_key, default_auto_detect_training}};
}

nlohmann::json normalize_profile(const nlohmann::ordered_json& update, const nlohmann::json& current) {
  nlohmann::json profile = current;
  if (!update.is_object() || update.empty()) return profile;
  // Going through the known keys, not those of the update, drops unknown keys from the update,
  // while extra keys already in the current profile stay.
  for (std::string_view key : profile_keys) {
    const auto* value = json_member(update, key);
    if (value == nullptr) continue;
    // A refused value skips its own key only: an update with a bad weight and a good title still
    // changes the title. The caller is not told which keys were refused.
    if (auto accepted = accepted_profile_value(key, *value)) profile[key] = std::move(*accepted);
  }
  return profile;
}

// A missing key is not reported, and a document that is no object gives an empty list, so an empty
// result does not prove a complete profile. The views returned come from profile_keys and stay
// valid after the document is gone.
std::vector<std::string_view> unusable_profile_keys(const nlohmann::ordered_json& document) {
  std::vector<std::string_view> unusable;
  if (!document.is_object()) return unusable;
  for (std::string_view key : profile_keys) {
    const auto* value = json_member(document, key);
    if (value != nullptr && !accepted_profile_value(key, *value)) unusable.push_back(key);
  }
  return unusable;
}

}  // namespace torvi::handlers
