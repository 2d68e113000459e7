// The strict JSON reader on arbitrary text: it never crashes, and whatever it
// accepts reads back the same from its own compact text, member order and
// duplicate keys included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/support/strict_json.hpp"

using namespace torvi;

namespace {

void visit(const ordered_json& value) {
  (void)is_json_integer(value);
  (void)json_as_i64(value);
  (void)json_as_u64(value);
  (void)json_as_f64(value);
  if (value.is_object()) {
    const std::string_view duplicate = first_duplicate_key(value);
    if (!duplicate.empty() && count_members(value, duplicate) < 2) std::abort();
    for (const auto& [key, member] : value.items()) {
      if (find_member(value, key) == nullptr) std::abort();
      visit(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) visit(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_json_strict(text);
  if (!parsed) {
    if (parsed.error().line == 0 || parsed.error().column == 0) std::abort();
    return 0;
  }
  visit(*parsed);
  const auto again = parse_json_strict(parsed->dump());
  if (!again || *again != *parsed) std::abort();
  return 0;
}
