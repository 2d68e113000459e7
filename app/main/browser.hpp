// Opens the rider's browser on the local address with the system's URL opener
// ("xdg-open" on Linux, "/usr/bin/open" on macOS). The program never waits
// for it: xdg-open without a known desktop runs the browser in the
// foreground, for as long as it stays open. The opener starts with
// /dev/null for its standard streams, no other descriptor of the program's
// (the listener above all, which a browser left running would hold after
// the program's end) and no signal held back.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace torvi::main {

// Starts the opener on `url`: its process id, or why it could not start.
std::expected<pid_t, std::string> start_browser(const std::string& url);

// Starts the opener on a thread of its own, which reaps it once it ends and
// logs a failure to start or an exit with a failure status. Returns at once.
void open_browser_in_background(const std::string& url);

}  // namespace torvi::main
