// The telemetry device identifier: SHA-256 over the build's 26-byte prefix
// followed by the machine's hardware UUID in lower case, as 64 lower-case hex
// digits. On Linux the hardware UUID is /etc/machine-id laid out as 8-4-4-4-12.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvi::app {

// The UUID form of a machine-id file's content (32 hex digits and a line feed).
std::expected<std::string, std::string> machine_uuid_from_machine_id(std::string_view content);

// The identifier for a hardware UUID of 36 hex digits and dashes.
std::string device_id_for_uuid(std::string_view prefix, std::string_view uuid);

// Reads the machine's hardware UUID and derives the identifier.
std::expected<std::string, std::string> read_device_id(std::string_view prefix,
                                                       const std::filesystem::path& machine_id_file);

}  // namespace torvi::app
