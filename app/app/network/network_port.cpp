#include "app/app/network/network_port.hpp"

#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/utf8.hpp"

namespace torvi::network {

std::optional<std::uint16_t> parse_saved_port(std::string_view content) {
  auto value = parse_json_strict(content);
  if (!value) return std::nullopt;
  const auto port = json_as_u64(*value);
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::expected<std::optional<std::uint16_t>, std::error_code> load_network_port(
    const std::filesystem::path& data_dir) {
  auto content = read_file(data_dir / network_port_file);
  if (!content) {
    if (is_not_found(content.error())) return std::nullopt;
    return std::unexpected(content.error());
  }
  // Bytes that are not UTF-8 are invalid content like any other: the port is
  // a convenience, never a reason to refuse to start.
  auto port = is_valid_utf8(*content) ? parse_saved_port(*content) : std::nullopt;
  if (!port) TORVI_LOG(warn, "torvi::app::network", "Ignoring invalid network-port.json");
  return port;
}

}  // namespace torvi::network
