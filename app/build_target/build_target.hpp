// The build target: which platform's build this program is, as the release
// service and the telemetry service name it. The update check asks for this
// target's release and every telemetry event carries it, so it sits below both.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/support/json_writer.hpp"

namespace torvi::build_target {

// Numbered as the release service numbers them; the name is the only text form.
enum class BuildTarget : std::uint8_t {
  windows_x64 = 0,
  macos_arm64 = 1,
  macos_x64 = 2,
  linux_x64 = 3,
  linux_arm64 = 4,
};

// The target of this build, from the machine it is built for.
#if defined(__aarch64__)
inline constexpr BuildTarget this_build = BuildTarget::linux_arm64;
#else
inline constexpr BuildTarget this_build = BuildTarget::linux_x64;
#endif

std::string_view build_target_name(BuildTarget target);

// The exact name (case-sensitive), or the reader's "unknown variant" error.
std::expected<BuildTarget, std::string> parse_build_target(std::string_view name);

// Appends the member "target" to an object being written.
void write_build_target(ObjectWriter& writer, BuildTarget target);

}  // namespace torvi::build_target
