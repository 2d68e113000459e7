/*
 * Converts build targets to their text names and back through one table, whose order ties each
 * name to its enumerator's number.
 */
#include "app/build_target/build_target.hpp"

#include <array>

namespace torvi::build_target {
namespace {

// In the order of the enumeration.
constexpr std::array<std::string_view, 5> target_names = {
    "windows-x64", "macos-arm64", "macos-x64", "linux-x64", "linux-arm64",
};

}  // namespace

std::string_view build_target_name(BuildTarget target) {
  // The enumerator's number is the index, so a new target needs its name at the matching position.
  return target_names[static_cast<std::size_t>(target)];
}

std::expected<BuildTarget, std::string> parse_build_target(std::string_view name) {
  // Collects the names already passed, so the list is complete exactly when no name matched.
  std::string expected;
  for (std::size_t i = 0; i < target_names.size(); ++i) {
    if (target_names[i] == name) return static_cast<BuildTarget>(i);
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(target_names[i]) + "`";
  }
  return std::unexpected("unknown variant `" + std::string(name) + "`, expected one of " + expected);
}

void write_build_target(ObjectWriter& writer, BuildTarget target) {
  writer.add("target", build_target_name(target));
}

}  // namespace torvi::build_target
