/*
 * Turns the text of a machine id file into a fixed digest: the text is checked and laid out as a
 * UUID, then lower-cased and hashed behind the caller's prefix. A failure to read or to validate
 * comes back as an error text, and nothing is hashed.
 */
#include "app/app/device_id.hpp"

#include <algorithm>

#include "app/support/ascii.hpp"
#include "app/support/files.hpp"
#include "app/support/sha256.hpp"

namespace torvi::app {
namespace {

constexpr std::string_view unreadable = "Could not read the machine id";

}  // namespace

std::expected<std::string, std::string> machine_uuid_from_machine_id(std::string_view content) {
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  // Checked after trailing line ends are stripped; any other extra character, such as a space, is
  // refused.
  if (content.size() != 32 || !std::all_of(content.begin(), content.end(), is_hex_digit)) {
    return std::unexpected(std::string(unreadable));
  }
  std::string uuid;
  for (std::size_t i = 0; i < 32; ++i) {
    // Each dash goes in before the digit at that index, so 32 digits become 36 characters.
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid.push_back('-');
    uuid.push_back(content[i]);
  }
  return uuid;
}

std::string device_id_for_uuid(std::string_view prefix, std::string_view uuid) {
  return sha256_hex(std::string(prefix) + ascii_lowercase(uuid));
}

std::expected<std::string, std::string> read_device_id(std::string_view prefix,
                                                       const std::filesystem::path& machine_id_file) {
  auto content = read_file(machine_id_file);
  if (!content) return std::unexpected(std::string(unreadable) + ": " + content.error().message());
  auto uuid = machine_uuid_from_machine_id(*content);
  if (!uuid) return std::unexpected(uuid.error());
  return device_id_for_uuid(prefix, *uuid);
}

}  // namespace torvi::app
