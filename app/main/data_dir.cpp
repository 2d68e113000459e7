/*
 * Settles which directory the program works in and keeps others out of it. The path is first made
 * absolute by text alone and, for a replay, its contents are checked without changing them. Only
 * the locking step creates the directory, and the lock lasts as long as the returned value.
 */
#include "app/main/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/routes/route_origin.hpp"
#include "app/support/log.hpp"

namespace torvi::main {

std::expected<std::filesystem::path, std::string> make_absolute(const std::filesystem::path& path,
                                                                const std::filesystem::path& cwd) {
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  const std::filesystem::path full = path.is_absolute() ? path : cwd / path;
  std::filesystem::path result = "/";
  for (const auto& part : full) {
    // With the working directory "/home/a", "./x//../y/" becomes "/home/a/x/../y". The ".." stays
    // because, if x is a link, leaving both out could name another directory.
    if (part == "/" || part.empty() || part == ".") continue;
    result /= part;
  }
  return result;
}

std::expected<void, std::string> check_replay_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // Only a path that does not exist passes here. A dangling link does exist for lstat and fails
  // when it is opened below.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    // The status is that of the entry itself, so a link called like the route folder is refused
    // even when it leads to a directory.
    if (it->path().filename() != routes::strava_routes_folder ||
        status.type() != std::filesystem::file_type::directory) {
      return std::unexpected(std::string("replay requires an empty data directory or a route seed"));
    }
  }
  // A failed step makes the iterator equal to the end, so the loop stops without its own check and
  // the error is caught here.
  if (ec) return std::unexpected(ec.message());
  return {};
}

DataDirLock::~DataDirLock() {
  // Closing the descriptor releases the lock. A moved-from value holds -1, so it is not closed
  // twice.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DataDirLock, std::string> lock_data_dir(const std::filesystem::path& dir) {
  const auto unusable = [&dir](const std::error_code& error) {
    return std::unexpected(
        fmt::format("cannot use the data directory {}: {}", dir.string(), error.message()));
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unusable(ec);
  // Close-on-exec: a browser started from here must not hold the lock on.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unusable(std::error_code(errno, std::generic_category()));
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return DataDirLock(fd);
  // Saved first, since close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) {
    return std::unexpected(fmt::format(
        "the data directory {} is in use by another Torvi: stop that one first, or give this one another "
        "--data-dir",
        dir.string()));
  }
  // A file system without locks (some network mounts) still serves one program.
  TORVI_LOG(warn, "torvi::main", "Could not lock the data directory, using it unlocked",
            {"data_dir", dir.string()}, {"error", std::error_code(error, std::generic_category())});
  return DataDirLock(-1);
}

}  // namespace torvi::main
