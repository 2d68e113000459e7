/*
 * Parses version text into a SemVer and decides from two of them whether an update may be taken.
 * parse_semver() cuts the text into core, pre-release and build parts, then checks them in turn;
 * the first fault ends the parse with its message. Splitting works on views into the caller's
 * text, while the SemVer that comes out owns its strings.
 */
#include "app/release/semver.hpp"

#include <algorithm>
#include <charconv>

namespace torvi::release {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Empty parts are kept, so "1..2" gives "1", "" and "2", and empty text gives one empty part; the
// callers rely on this to refuse stray dots.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what) {
  if (text.empty() || !all_digits(text)) return std::unexpected("invalid " + std::string(what) + " number");
  if (text.size() > 1 && text.front() == '0')
    return std::unexpected("invalid leading zero in " + std::string(what) + " number");
  std::uint64_t value = 0;
  // With only digits left, the failure to expect here is overflow, as for 18446744073709551616,
  // one above the largest u64.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::unexpected("value of " + std::string(what) + " number exceeds u64");
  return value;
}

std::expected<std::vector<std::string_view>, std::string> identifiers(std::string_view text,
                                                                      std::string_view what) {
  auto parts = split_dots(text);
  for (std::string_view part : parts) {
    if (part.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
    if (!std::all_of(part.begin(), part.end(), is_identifier_char))
      return std::unexpected("unexpected character in " + std::string(what));
  }
  return parts;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  SemVer version;
  std::string_view core = text;
  std::string_view pre, build;
  // The flags tell "1.0.0-" from "1.0.0": both leave pre empty, but only the first has an empty
  // identifier to refuse.
  bool has_pre = false, has_build = false;
  // The build part is cut off first because it may itself contain hyphens: in "1.0.0+a-b" the
  // hyphen must not start a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::unexpected(std::string("expected major.minor.patch"));
  std::uint64_t* slots[] = {&version.major, &version.minor, &version.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = parse_number(numbers[i], names[i]);
    if (!number) return std::unexpected(number.error());
    *slots[i] = *number;
  }
  if (has_pre) {
    auto parts = identifiers(pre, "pre-release identifier");
    if (!parts) return std::unexpected(parts.error());
    for (std::string_view part : *parts) {
      // "7" is stored as a number and "07" is refused, while "7a" stays text. Build identifiers
      // below have no such rule, so "007" is kept there.
      if (all_digits(part)) {
        auto number = parse_number(part, "pre-release identifier");
        if (!number) return std::unexpected(number.error());
        version.prerelease.emplace_back(*number);
      } else {
        version.prerelease.emplace_back(std::string(part));
      }
    }
  }
  if (has_build) {
    auto parts = identifiers(build, "build metadata");
    if (!parts) return std::unexpected(parts.error());
    for (std::string_view part : *parts) version.build.emplace_back(part);
  }
  return version;
}

std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; std::is_neq(c)) return c;
  if (auto c = a.minor <=> b.minor; std::is_neq(c)) return c;
  if (auto c = a.patch <=> b.patch; std::is_neq(c)) return c;
  // A release ranks above its pre-releases.
  if (a.prerelease.empty() != b.prerelease.empty())
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    // Numeric identifiers rank below alphanumeric ones: the variant's index order.
    if (auto c = x.index() <=> y.index(); std::is_neq(c)) return c;
    // Within one kind, numbers compare by value and text by character, so 9 is below 10 but "rc10"
    // is below "rc9".
    if (auto c = x <=> y; std::is_neq(c)) return c;
  }
  // With the shared identifiers equal, the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

bool is_eligible_update(const SemVer& current, const SemVer& offered) {
  if (!offered.build.empty()) return false;
  if (semver_precedence(offered, current) != std::strong_ordering::greater) return false;
  // A running pre-release may move to either kind: 1.2.0-rc.1 accepts 1.2.0-rc.2 and 1.2.0. A
  // running 1.1.0 accepts 1.2.0 but not 1.2.0-rc.1.
  return !current.prerelease.empty() || offered.prerelease.empty();
}

}  // namespace torvi::release
