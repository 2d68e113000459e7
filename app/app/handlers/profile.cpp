#include "app/app/handlers/profile.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "app/support/number_text.hpp"
#include "app/support/utf8.hpp"

namespace torvi::handlers {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Start offsets of every code point, plus the end.
std::vector<std::size_t> code_point_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); i += code_point_at(s, i).second) starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

// A decimal number as text: optional sign, digits, fraction, exponent, inf or NaN.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The last member named `key`, as a plain JSON object would keep it.
const nlohmann::ordered_json* last_member(const nlohmann::ordered_json& object, std::string_view key) {
  const nlohmann::ordered_json* found = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (name == key) found = &value;
  }
  return found;
}

std::optional<double> numeric_update(const nlohmann::ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_decimal(trim_unicode_space(value.get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<std::string> text_update(const nlohmann::ordered_json& value, std::size_t max_chars) {
  if (!value.is_string()) return std::nullopt;
  const auto text = trim_unicode_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  const auto starts = code_point_starts(text);
  const std::size_t chars = starts.size() - 1;
  return std::string(text.substr(0, chars <= max_chars ? text.size() : starts[max_chars]));
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, n] = code_point_at(text, begin);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(code_point_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

nlohmann::json default_profile() {
  return {{"ftp", 200},
          {"weight", 70},
          {"maxHr", 190},
          {"restHr", 55},
          {"title", "砾溪"},
          {"heartName", "心率带"},
          {"powerName", "曲柄平衡"},
          {"wheelCircumferenceMm", 2100},
          {"slopeDifficultyPct", 100},
          {"autoDetectTraining", true}};
}

nlohmann::json normalize_profile(const nlohmann::ordered_json& update, const nlohmann::json& current) {
  nlohmann::json profile = current;
  if (!update.is_object() || update.empty()) return profile;

  struct NumberKey {
    const char* key;
    double min, max, scale;
  };
  static constexpr NumberKey number_keys[] = {{"ftp", 60, 550, 1},
                                              {"weight", 35, 160, 10},
                                              {"maxHr", 130, 225, 1},
                                              {"restHr", 35, 100, 1},
                                              {"wheelCircumferenceMm", 500, 4000, 1}};
  for (const auto& k : number_keys) {
    const auto* value = last_member(update, k.key);
    if (value == nullptr) continue;
    const auto v = numeric_update(*value);
    if (!v || !(*v >= k.min && *v <= k.max)) continue;
    profile[k.key] = round_half_up(*v, k.scale);
  }

  struct TextKey {
    const char* key;
    std::size_t max_chars;
  };
  static constexpr TextKey text_keys[] = {{"title", 36}, {"heartName", 24}, {"powerName", 24}};
  for (const auto& k : text_keys) {
    const auto* value = last_member(update, k.key);
    if (value == nullptr) continue;
    if (auto text = text_update(*value, k.max_chars)) profile[k.key] = std::move(*text);
  }

  if (const auto* value = last_member(update, "slopeDifficultyPct"); value != nullptr && value->is_number()) {
    const double v = value->get<double>();
    if (v >= 0 && v <= 150) profile["slopeDifficultyPct"] = round_half_away(v);
  }
  if (const auto* value = last_member(update, "autoDetectTraining");
      value != nullptr && value->is_boolean()) {
    profile["autoDetectTraining"] = value->get<bool>();
  }
  return profile;
}

}  // namespace torvi::handlers
