// The listening port saved for the next start in "network-port.json": one bare
// JSON number. The network API writes it; start-up reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace torvi::network {

inline constexpr std::string_view network_port_file = "network-port.json";

// The saved port in `data_dir` (not made absolute first). A missing file gives
// none. A damaged file (a folder in its place, content that is not one
// number from 1 to 65535, bytes that are not UTF-8 included) is set aside and
// gives none, as does one that cannot be read now (no permission): the port is
// a convenience, never a reason to refuse to start.
std::optional<std::uint16_t> load_network_port(const std::filesystem::path& data_dir);

// Saves the port for the next start. The file in place is read first, as a
// start would (also one with --port, which does not read it), so that a
// damaged one is kept aside before the save replaces it, and one that still
// cannot be read refuses the save (`unread_file_not_replaced`).
std::expected<void, std::error_code> save_network_port(const std::filesystem::path& data_dir,
                                                       std::uint16_t port);

// The port value of the file's content, or none when it is not one JSON number
// from 1 to 65535 with optional JSON white space around it.
std::optional<std::uint16_t> parse_saved_port(std::string_view content);

}  // namespace torvi::network
