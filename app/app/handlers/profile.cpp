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

std::optional<double> numeric_update(const nlohmann::ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string())
    return parse_finite_float_text(trim_unicode_space(value.get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<std::string> text_update(const nlohmann::ordered_json& value, std::size_t max_chars) {
  if (!value.is_string()) return std::nullopt;
  const auto text = trim_unicode_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(first_code_points(text, max_chars));
}

}  // namespace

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
  using namespace rider_profile;
  nlohmann::json profile = current;
  if (!update.is_object() || update.empty()) return profile;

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
    const auto* value = json_member(update, k.key);
    if (value == nullptr) continue;
    const auto v = numeric_update(*value);
    if (!v || !(*v >= k.min && *v <= k.max)) continue;
    profile[k.key] = round_half_up(*v, k.scale);
  }

  struct TextKey {
    std::string_view key;
    std::size_t max_chars;
  };
  static constexpr TextKey text_keys[] = {{title_key, 36}, {heart_name_key, 24}, {power_name_key, 24}};
  for (const auto& k : text_keys) {
    const auto* value = json_member(update, k.key);
    if (value == nullptr) continue;
    if (auto text = text_update(*value, k.max_chars)) profile[k.key] = std::move(*text);
  }

  if (const auto* value = json_member(update, slope_difficulty_key); value != nullptr && value->is_number()) {
    const double v = value->get<double>();
    if (v >= 0 && v <= 150) profile[slope_difficulty_key] = round_half_away(v);
  }
  if (const auto* value = json_member(update, auto_detect_training_key);
      value != nullptr && value->is_boolean()) {
    profile[auto_detect_training_key] = value->get<bool>();
  }
  return profile;
}

}  // namespace torvi::handlers
