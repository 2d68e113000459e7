#include "app/main/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "app/routes/route_origin.hpp"

namespace torvi::main {

std::expected<std::filesystem::path, std::string> make_absolute(const std::filesystem::path& path,
                                                                const std::filesystem::path& cwd) {
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  const std::filesystem::path full = path.is_absolute() ? path : cwd / path;
  std::filesystem::path result = "/";
  for (const auto& part : full) {
    if (part == "/" || part.empty() || part == ".") continue;
    result /= part;
  }
  return result;
}

std::expected<void, std::string> check_replay_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (it->path().filename() != routes::strava_routes_folder ||
        status.type() != std::filesystem::file_type::directory) {
      return std::unexpected(std::string("replay requires an empty data directory or a route seed"));
    }
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace torvi::main
