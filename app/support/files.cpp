#include "app/support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

std::expected<void, std::error_code> full_sync(const FileCalls& calls, int fd) {
  int synced;
  do {
    synced = calls.full_sync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return std::unexpected(last_error());
  return {};
}

bool is_held(const std::filesystem::path& target);

}  // namespace

std::expected<void, std::error_code> write_all(const FileCalls& calls, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = calls.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

const FileCalls& system_file_calls() {
  static const FileCalls calls{system_open, ::write, system_full_sync, ::close, ::rename, ::unlink};
  return calls;
}

namespace {

// The temporary sibling of an atomic write: removed, its descriptor closed,
// on every exit before the rename, an exception from the content included.
class TemporaryFile {
 public:
  TemporaryFile(const FileCalls& calls, std::string path) : calls_(calls), path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) calls_.close(fd_);
    if (left_behind_) calls_.unlink(path_.c_str());
  }

  std::expected<void, std::error_code> create() {
    do {
      fd_ = calls_.open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return std::unexpected(last_error());
    left_behind_ = true;
    return {};
  }
  int fd() const { return fd_; }
  // Syncs the content, closes the file and renames it over `target`.
  std::expected<void, std::error_code> replace(const std::string& target) {
    if (auto synced = full_sync(calls_, fd_); !synced) return synced;
    calls_.close(fd_);  // the data is on disk; a close error changes nothing
    fd_ = -1;
    if (calls_.rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
    left_behind_ = false;
    return {};
  }

 private:
  const FileCalls& calls_;
  std::string path_;
  int fd_ = -1;
  bool left_behind_ = false;  // created and not renamed yet
};

// The steps every atomic replacement shares; `write_content(fd)` writes the
// content into the temporary file.
template <class WriteContent>
std::expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& target,
                                                             const FileCalls& calls,
                                                             WriteContent&& write_content) {
  const std::string& target_text = target.native();
  if (target_text.find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (is_held(target)) {
    struct stat info {};
    if (::lstat(target_text.c_str(), &info) == 0) return std::unexpected(damaged_file_not_kept());
  }
  TemporaryFile temporary(calls, fmt::format("{}.{:016x}.tmp", target_text, random_u64()));
  if (auto created = temporary.create(); !created) return created;
  if (auto written = std::forward<WriteContent>(write_content)(temporary.fd()); !written) return written;
  return temporary.replace(target_text);
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view contents, const FileCalls& calls) {
  return replace_file_atomically(target, calls, [&](int fd) { return write_all(calls, fd, contents); });
}

std::expected<std::uint64_t, std::error_code> write_file_atomic_pieces(const std::filesystem::path& target,
                                                                       const ContentPieces& next_piece,
                                                                       const FileCalls& calls) {
  std::uint64_t length = 0;
  const auto write_pieces = [&](int fd) -> std::expected<void, std::error_code> {
    std::string piece;
    for (bool more = true; more;) {
      piece.clear();
      more = next_piece(piece);
      if (auto written = write_all(calls, fd, piece); !written) return written;
      length += piece.size();
    }
    return {};
  };
  if (auto replaced = replace_file_atomically(target, calls, write_pieces); !replaced) {
    return std::unexpected(replaced.error());
  }
  return length;
}

std::optional<std::string_view> atomic_write_target_name(std::string_view temporary_name) {
  // As write_file_atomic names it: "{}.{:016x}.tmp".
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t digits = 16;
  if (!temporary_name.ends_with(suffix)) return std::nullopt;
  temporary_name.remove_suffix(suffix.size());
  if (temporary_name.size() < digits + 2) return std::nullopt;
  const std::string_view hex = temporary_name.substr(temporary_name.size() - digits);
  const auto lower_hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(hex.begin(), hex.end(), lower_hex_digit)) return std::nullopt;
  temporary_name.remove_suffix(digits);
  if (!temporary_name.ends_with('.')) return std::nullopt;
  temporary_name.remove_suffix(1);
  return temporary_name;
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

std::filesystem::path damaged_copy_path(const std::filesystem::path& file, unsigned number) {
  std::filesystem::path copy = file;
  copy += ".damaged";
  if (number > 1) copy += "." + std::to_string(number);
  return copy;
}

namespace {

// The damaged files of which no copy could be kept: write_file_atomic leaves
// them alone for the rest of the run.
struct HeldFiles {
  std::mutex mutex;
  std::set<std::string> paths;
};

HeldFiles& held_files() {
  static HeldFiles held;
  return held;
}

bool is_held(const std::filesystem::path& target) {
  HeldFiles& held = held_files();
  std::lock_guard lock(held.mutex);
  if (held.paths.empty()) return false;
  return held.paths.contains(target.lexically_normal().native());
}

// The errors of keeping damaged files that no system call reports.
enum class DamagedFileError { not_kept = 1, every_name_taken };

class DamagedFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "torvi.damaged_file"; }
  std::string message(int code) const override {
    return static_cast<DamagedFileError>(code) == DamagedFileError::every_name_taken
               ? "every name for a copy of the damaged file is taken"
               : "not saved over a damaged file of which no copy could be kept";
  }
};

std::error_code damaged_file_error(DamagedFileError error) {
  static const DamagedFileCategory category;
  return {static_cast<int>(error), category};
}

// Reads up to `size` bytes at `offset`, retrying interrupted and short reads;
// the count read, less only at the end of the file.
std::expected<std::size_t, std::error_code> read_at(int fd, char* data, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

constexpr std::size_t copy_block_size = std::size_t{64} * 1024;

// Whether the file at `copy` holds exactly the `size` bytes of `fd`.
std::expected<bool, std::error_code> same_bytes(int fd, std::uint64_t size,
                                                const std::filesystem::path& copy) {
  const int copy_fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (copy_fd < 0) return std::unexpected(last_error());
  struct stat info {};
  bool same = ::fstat(copy_fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<std::uint64_t>(info.st_size) == size;
  std::vector<char> ours(copy_block_size);
  std::vector<char> theirs(copy_block_size);
  for (std::uint64_t offset = 0; same && offset < size; offset += copy_block_size) {
    const auto a = read_at(fd, ours.data(), ours.size(), static_cast<off_t>(offset));
    const auto b = read_at(copy_fd, theirs.data(), theirs.size(), static_cast<off_t>(offset));
    if (!a || !b) {
      ::close(copy_fd);
      return std::unexpected(!a ? a.error() : b.error());
    }
    same =
        *a == *b && std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(*a), theirs.begin());
  }
  ::close(copy_fd);
  return same;
}

// Creates `copy` (it must not exist) with the `size` bytes of `fd`, owner-only
// and flushed to stable storage; a copy that fails on the way is removed.
std::expected<void, std::error_code> copy_bytes(int fd, std::uint64_t size,
                                                const std::filesystem::path& copy) {
  int out;
  do {
    out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (out < 0 && errno == EINTR);
  if (out < 0) return std::unexpected(last_error());
  const auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::close(out);
    ::unlink(copy.c_str());
    return std::unexpected(error);
  };
  std::vector<char> block(copy_block_size);
  std::uint64_t offset = 0;
  while (offset < size) {
    const auto got = read_at(fd, block.data(), block.size(), static_cast<off_t>(offset));
    if (!got) return fail(got.error());
    if (*got == 0) break;  // shortened meanwhile: what is there is kept
    const auto written = write_all(system_file_calls(), out, std::string_view(block.data(), *got));
    if (!written) return fail(written.error());
    offset += *got;
  }
  if (auto synced = full_sync(system_file_calls(), out); !synced) return fail(synced.error());
  ::close(out);
  return {};
}

}  // namespace

std::error_code damaged_file_not_kept() { return damaged_file_error(DamagedFileError::not_kept); }

std::expected<void, std::error_code> keep_damaged_copy(const std::filesystem::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const std::error_code error = last_error();
    // Gone, or a link: the atomic save replaces the link, never what it names.
    if (is_not_found(error) || error == std::errc::too_many_symbolic_link_levels) return {};
    return std::unexpected(error);
  }
  const auto kept = [&]() -> std::expected<void, std::error_code> {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode)) return {};
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_damaged_copy_bytes)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    std::optional<unsigned> first_free;
    for (unsigned number = 1; number <= max_damaged_copies; ++number) {
      const auto same = same_bytes(fd, size, damaged_copy_path(file, number));
      if (same && *same) return {};  // this damage is kept already
      if (!same && is_not_found(same.error()) && !first_free) first_free = number;
    }
    for (unsigned number = first_free.value_or(max_damaged_copies + 1); number <= max_damaged_copies;
         ++number) {
      const auto copied = copy_bytes(fd, size, damaged_copy_path(file, number));
      if (copied || copied.error() != std::errc::file_exists) return copied;
    }
    return std::unexpected(damaged_file_error(DamagedFileError::every_name_taken));
  }();
  ::close(fd);
  return kept;
}

void set_aside_damaged_file(const std::filesystem::path& file, std::string_view reason,
                            std::string_view log_target, std::string_view message) {
  TORVI_LOG(warn, log_target, message, {"file", file.string()}, {"error", reason});
  if (auto kept = keep_damaged_copy(file); !kept) {
    TORVI_LOG(warn, log_target, "Could not keep a copy of a damaged data file, so it is not saved over",
              {"file", file.string()}, {"error", kept.error()});
    HeldFiles& held = held_files();
    std::lock_guard lock(held.mutex);
    held.paths.insert(file.lexically_normal().native());
  }
}

}  // namespace torvi
