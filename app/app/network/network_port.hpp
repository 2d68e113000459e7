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
// none; content other than one number from 1 to 65535 (bytes that are not
// UTF-8 included) is logged and gives none; any other read error is returned.
std::expected<std::optional<std::uint16_t>, std::error_code> load_network_port(
    const std::filesystem::path& data_dir);

// The port value of the file's content, or none when it is not one JSON number
// from 1 to 65535 with optional JSON white space around it.
std::optional<std::uint16_t> parse_saved_port(std::string_view content);

}  // namespace torvi::network
