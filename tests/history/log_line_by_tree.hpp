// The RR intervals of a raw-log line as the JSON library's tree gives them:
// what `append_log_line_rr` must give without building the tree. The tests
// and the fuzz target hold the scanner to it.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/history/raw_log_line.hpp"
#include "app/support/json_members.hpp"
#include "app/support/number_text.hpp"
#include "app/support/utf8.hpp"

namespace torvi::history {

inline std::vector<double> log_line_rr_by_tree(std::string_view line) {
  std::vector<double> out;
  if (!is_valid_utf8(line)) return out;
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !member_is_text(json, "characteristic", "2a37")) return out;
  const nlohmann::json* decoded = json_member(json, "decoded");
  const nlohmann::json* rr = decoded != nullptr ? json_member(*decoded, "rr") : nullptr;
  if (rr == nullptr || !rr->is_array()) return out;
  for (const auto& value : *rr) {
    if (value.is_number() && plausible_rr(value.get<double>())) {
      out.push_back(round_half_up(value.get<double>(), 10.0));
    }
  }
  return out;
}

}  // namespace torvi::history
