// Opens the rider's browser on the local address with the system's URL opener
// ("xdg-open" on Linux, "/usr/bin/open" on macOS), waiting for it to exit.
#pragma once

#include <expected>
#include <string>

namespace torvi::main {

std::expected<void, std::string> open_browser(const std::string& url);

}  // namespace torvi::main
