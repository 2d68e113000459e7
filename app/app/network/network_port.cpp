#include "app/app/network/network_port.hpp"

#include "app/support/files.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/utf8.hpp"

namespace torvi::network {
namespace {

// The file holds one number; anything this large is damaged.
constexpr std::uint64_t max_network_port_bytes = 4096;

}  // namespace

std::optional<std::uint16_t> parse_saved_port(std::string_view content) {
  auto value = parse_json_strict(content);
  if (!value) return std::nullopt;
  const auto port = json_as_u64(*value);
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<std::uint16_t> load_network_port(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / network_port_file;
  auto content = read_file(path, max_network_port_bytes);
  if (!content && is_not_found(content.error())) return std::nullopt;
  std::optional<std::uint16_t> port;
  if (content && is_valid_utf8(*content)) port = parse_saved_port(*content);
  if (!port) {
    const std::string reason = !content                   ? content.error().message()
                               : !is_valid_utf8(*content) ? "not UTF-8"
                                                          : "not a port number from 1 to 65535";
    set_aside_damaged_file(path, reason, "torvi::app::network", "Ignoring invalid network-port.json");
  }
  return port;
}

}  // namespace torvi::network
