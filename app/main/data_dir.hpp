// Settling the data directory: before the listener is bound, made absolute
// without touching the file system, and, for a replay, checked to hold nothing
// but prepared Strava routes; once the port is ours, made and held.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace torvi::main {

// Prefixes a relative path with `cwd`, drops "." components and repeated
// separators, keeps ".." and does not resolve links.
std::expected<std::filesystem::path, std::string> make_absolute(const std::filesystem::path& path,
                                                                const std::filesystem::path& cwd);

// A replay directory must be missing, empty, or hold only "strava-routes" folders.
std::expected<void, std::string> check_replay_dir(const std::filesystem::path& dir);

// The data directory held by one program while the value lives (an exclusive
// lock on the directory itself, so nothing is left in it): two programs on one
// directory would each take the other's unfinished saves for a killed run's
// leftovers and remove them.
class DataDirLock {
 public:
  explicit DataDirLock(int fd) : fd_(fd) {}
  DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  int fd_;  // -1: a file system without locks, used unheld
};

// Makes the data directory when missing and takes its lock; an error that
// names the directory when it cannot be used or another program holds it.
std::expected<DataDirLock, std::string> lock_data_dir(const std::filesystem::path& dir);

}  // namespace torvi::main
