// Semantic versions (SemVer 2.0.0): the strict parser, precedence, and the
// rule for which offered release may replace the running one.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvi::release {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Numeric identifiers as numbers, alphanumeric ones as text.
  std::vector<std::variant<std::uint64_t, std::string>> prerelease;
  std::vector<std::string> build;
};

// No leading "v", no surrounding white space, no leading zeros in numbers.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: the build part never counts.
std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b);

// An offer may replace the running version when it has no build part, is
// greater, and is not a pre-release offered to a release.
bool is_eligible_update(const SemVer& current, const SemVer& offered);

}  // namespace torvi::release
