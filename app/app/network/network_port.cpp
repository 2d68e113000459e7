/*
 * Reads and writes the file with the saved port. Loading checks the bytes as UTF-8 and then hands
 * them to parse_saved_port; saving runs the same load before it writes.
 */
#include "app/app/network/network_port.hpp"

#include <string>

#include "app/support/files.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/utf8.hpp"

namespace torvi::network {
namespace {

// The file holds one number; anything this large is damaged.
constexpr std::uint64_t max_network_port_bytes = 4096;

}  // namespace

// Accepts ports from 1, while read_network_action starts at 1024, so a file edited by hand may
// hold 80.
std::optional<std::uint16_t> parse_saved_port(std::string_view content) {
  auto value = parse_json_strict(content);
  if (!value) return std::nullopt;
  const auto port = json_as_u64(*value);
  // The range is checked before the cast, which would turn 65537 into 1.
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<std::uint16_t> load_network_port(const std::filesystem::path& data_dir) {
  const auto parse = [](std::string_view content) -> std::expected<std::uint16_t, std::string> {
    if (!is_valid_utf8(content)) return std::unexpected("not UTF-8");
    if (const auto port = parse_saved_port(content)) return *port;
    return std::unexpected("not a port number from 1 to 65535");
  };
  // `value_or` drops the error of a failed load, so the caller sees a port or none.
  return load_data_file(data_dir / network_port_file, max_network_port_bytes, parse, "torvi::app::network",
                        "Ignoring invalid network-port.json")
      .value_or(std::nullopt);
}

std::expected<void, std::error_code> save_network_port(const std::filesystem::path& data_dir,
                                                       std::uint16_t port) {
  (void)load_network_port(data_dir);
  // The port is not checked here: a 0 would be written, then rejected by the next load.
  return write_file_atomic(data_dir / network_port_file, std::to_string(port));
}

}  // namespace torvi::network
