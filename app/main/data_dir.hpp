// Settling the data directory before the listener is bound: made absolute
// without touching the file system, and, for a replay, checked to hold nothing
// but prepared Strava routes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace torvi::main {

// Prefixes a relative path with `cwd`, drops "." components and repeated
// separators, keeps ".." and does not resolve links.
std::expected<std::filesystem::path, std::string> make_absolute(const std::filesystem::path& path,
                                                                const std::filesystem::path& cwd);

// A replay directory must be missing, empty, or hold only "strava-routes" folders.
std::expected<void, std::string> check_replay_dir(const std::filesystem::path& dir);

}  // namespace torvi::main
