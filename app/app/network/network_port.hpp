// The listening port saved for the next start in "network-port.json": one bare
// JSON number. The network API writes it; start-up reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace torvi::network {

inline constexpr std::string_view network_port_file = "network-port.json";

// The saved port in `data_dir` (not made absolute first). A missing file gives
// none. A file that cannot be read (a folder in its place, no permission) or
// whose content is not one number from 1 to 65535 (bytes that are not UTF-8
// included) is set aside as damaged and gives none: the port is a
// convenience, never a reason to refuse to start.
std::optional<std::uint16_t> load_network_port(const std::filesystem::path& data_dir);

// The port value of the file's content, or none when it is not one JSON number
// from 1 to 65535 with optional JSON white space around it.
std::optional<std::uint16_t> parse_saved_port(std::string_view content);

}  // namespace torvi::network
