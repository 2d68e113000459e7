#include "app/support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "app/support/random.hpp"

namespace torvi {
namespace {

int system_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int system_full_sync(int fd) {
#ifdef F_FULLFSYNC
  // macOS: plain fsync leaves data in the drive's cache.
  return ::fcntl(fd, F_FULLFSYNC);
#else
  return ::fsync(fd);
#endif
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

const FileCalls& system_file_calls() {
  static const FileCalls calls{system_open, ::write, system_full_sync, ::close, ::rename, ::unlink};
  return calls;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view contents, const FileCalls& calls) {
  const std::string& target_text = target.native();
  if (target_text.find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const std::string temporary = fmt::format("{}.{:016x}.tmp", target_text, random_u64());

  int fd;
  do {
    fd = calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());

  const auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    if (fd >= 0) calls.close(fd);
    calls.unlink(temporary.c_str());
    return std::unexpected(error);
  };

  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = calls.write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(std::make_error_code(std::errc::io_error));  // write accepted nothing
    data += n;
    left -= static_cast<std::size_t>(n);
  }

  int synced;
  do {
    synced = calls.full_sync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return fail(last_error());

  calls.close(fd);  // the data is on disk; a close error changes nothing
  fd = -1;
  if (calls.rename(temporary.c_str(), target_text.c_str()) != 0) return fail(last_error());
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  const auto fail = [fd](std::error_code error) -> std::expected<std::string, std::error_code> {
    ::close(fd);
    return std::unexpected(error);
  };
  const std::error_code too_large = std::make_error_code(std::errc::file_too_large);
  std::string content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes) return fail(too_large);
    content.reserve(static_cast<std::size_t>(size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) return fail(too_large);  // grown, or not a regular file
  }
  ::close(fd);
  return content;
}

bool is_not_found(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

std::filesystem::path damaged_copy_path(const std::filesystem::path& file) {
  std::filesystem::path copy = file;
  copy += ".damaged";
  return copy;
}

std::expected<void, std::error_code> keep_damaged_copy(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    const std::error_code error = last_error();
    if (is_not_found(error)) return {};
    return std::unexpected(error);
  }
  if (!S_ISREG(info.st_mode)) return {};
  const std::filesystem::path copy = damaged_copy_path(file);
  // A second name for the same bytes: nothing needs reading, even a file the
  // program may not read survives, and the atomic save then replaces only the
  // first name.
  if (::link(file.c_str(), copy.c_str()) != 0) {
    const std::error_code linked = last_error();
    if (linked == std::errc::file_exists) return {};
    if (is_not_found(linked)) return {};
    // A file system without hard links: a copy of the bytes.
    std::error_code copied;
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::none, copied);
    if (copied == std::errc::file_exists || is_not_found(copied)) return {};
    if (copied) return std::unexpected(copied);
  }
  // The copy may hold secrets (the Strava connection): owner-only, as every
  // data file the program writes. A linked copy shares the mode of the file,
  // which its next save replaces anyway.
  if (::chmod(copy.c_str(), 0600) != 0) return std::unexpected(last_error());
  return {};
}

void set_aside_damaged_file(const std::filesystem::path& file, std::string_view reason,
                            std::string_view log_target, std::string_view message) {
  TORVI_LOG(warn, log_target, message, {"file", file.string()}, {"error", reason});
  if (auto kept = keep_damaged_copy(file); !kept) {
    TORVI_LOG(warn, log_target, "Could not keep a copy of a damaged data file", {"file", file.string()},
              {"error", kept.error()});
  }
}

}  // namespace torvi
