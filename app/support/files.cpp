#include "app/support/files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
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

// The errors of data files that no system call reports.
enum class DataFileError { not_kept = 1, every_name_taken, not_regular, unread, changed, folder_not_flushed };

class DataFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "torvi.data_file"; }
  std::string message(int code) const override {
    switch (static_cast<DataFileError>(code)) {
      case DataFileError::every_name_taken:
        return "every name for a copy of the damaged file is taken";
      case DataFileError::not_regular:
        return "not a regular file";
      case DataFileError::unread:
        return "not replaced, as it could not be read";
      case DataFileError::changed:
        return "not replaced, as it changed on disk after it was read";
      case DataFileError::folder_not_flushed:
        return "replaced, but its folder could not be flushed to the disk";
      case DataFileError::not_kept:
        break;
    }
    return "not saved over a damaged file of which no copy could be kept";
  }
};

std::error_code data_file_error(DataFileError error) {
  static const DataFileCategory category;
  return {static_cast<int>(error), category};
}

std::string_view file_type_text(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "other";
}

// Whether `fd` lies on a file system of the kernel's own (/proc, /sys and
// their kin): its files say they are regular and report sizes they do not
// have (0, 4096), and they read the program's own memory or the machine's
// state, never the rider's data.
bool on_kernel_file_system(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  constexpr decltype(info.f_type) kernel_file_systems[] = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,      TRACEFS_MAGIC,
      SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC};
  return std::ranges::find(kernel_file_systems, info.f_type) != std::end(kernel_file_systems);
}

bool is_held(const std::filesystem::path& target);

// What a file was when the program last read or wrote it, as stat(2) tells it.
struct FileIdentity {
  bool exists = false;  // false: there was no file
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // the inode's: a write, a chmod, a rename
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& info) {
  const auto ns = [](const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return {.exists = true,
          .device = info.st_dev,
          .inode = info.st_ino,
          .size = info.st_size,
          .modified_ns = ns(info.st_mtim),
          .changed_ns = ns(info.st_ctim)};
}

// The file at `path` now, as a read would open it (through links); a link
// that cannot be followed (a loop) as itself. None when neither tells.
std::optional<FileIdentity> identity_now(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return identity_of(info);
  if (errno == ENOENT) return FileIdentity{};
  if (::lstat(path.c_str(), &info) == 0) return identity_of(info);
  return std::nullopt;
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::size_t content_digest(std::string_view content) { return std::hash<std::string_view>{}(content); }

// What a rider's file was when the program last read or wrote it.
struct SeenFile {
  FileIdentity identity;
  // Whether any later change shows in the identity: its times were older,
  // when it was taken, than the coarsest granularity of file times (FAT keeps
  // modification times to 2 s, the usual file systems to a clock tick). A
  // change within the same tick that keeps the size and the inode leaves the
  // times as they were; until the times are that old, what the file holds is
  // compared instead. Not told apart still: a change made while the clock was
  // set back, or on a network file system whose server's clock lags ours by
  // more than that.
  bool settled = true;
  std::optional<std::size_t> digest;  // of an unsettled file's content, when known
};

constexpr std::int64_t file_time_granularity_ns = 2'000'000'000;

SeenFile seen_file(const FileIdentity& identity, std::int64_t taken_at_ns,
                   std::optional<std::string_view> content) {
  SeenFile seen{.identity = identity};
  seen.settled = !identity.exists ||
                 std::max(identity.modified_ns, identity.changed_ns) < taken_at_ns - file_time_granularity_ns;
  if (!seen.settled && content) seen.digest = content_digest(*content);
  return seen;
}

// Notes what a rider's file is now, for a file whose owner keeps what it
// read (read_data_file); any other file stays unnoted.
void note_seen_again(const std::filesystem::path& file, SeenFile seen);
std::optional<SeenFile> seen_of(const std::filesystem::path& file);

bool is_permission_error(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

}  // namespace

std::error_code not_a_regular_file() { return data_file_error(DataFileError::not_regular); }
std::error_code damaged_file_not_kept() { return data_file_error(DataFileError::not_kept); }
std::error_code unread_file_not_replaced() { return data_file_error(DataFileError::unread); }
std::error_code file_changed_meanwhile() { return data_file_error(DataFileError::changed); }
std::error_code folder_not_flushed() { return data_file_error(DataFileError::folder_not_flushed); }

bool content_in_place(const std::expected<void, std::error_code>& written) {
  return written || written.error() == folder_not_flushed();
}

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

std::expected<void, std::error_code> sync_parent_folder(const std::filesystem::path& file,
                                                        const FileCalls& calls) {
  const std::filesystem::path parent = file.parent_path();
  const char* folder = parent.empty() ? "." : parent.c_str();
  int fd;
  do {
    fd = calls.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  auto synced = full_sync(calls, fd);
  calls.close(fd);
  if (!synced && synced.error() == std::errc::invalid_argument) return {};
  return synced;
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
  // Syncs the content, renames the file over `target` and syncs the folder,
  // which holds the rename. The file written is noted as what its owner holds
  // (`digest`: of its content, when known).
  std::expected<void, std::error_code> replace(const std::filesystem::path& target,
                                               std::optional<std::size_t> digest) {
    if (auto synced = full_sync(calls_, fd_); !synced) return synced;
    const std::int64_t renamed_at = wall_clock_ns();
    if (calls_.rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
    left_behind_ = false;
    struct stat info {};
    const bool known = ::fstat(fd_, &info) == 0;
    calls_.close(fd_);  // the data is on disk; a close error changes nothing
    fd_ = -1;
    if (known) {
      SeenFile seen = seen_file(identity_of(info), renamed_at, std::nullopt);
      if (!seen.settled) seen.digest = digest;
      note_seen_again(target, seen);
    }
    auto flushed = sync_parent_folder(target, calls_);
    if (flushed) return flushed;
    TORVI_LOG(warn, "torvi::files", "Replaced a file, but could not flush its folder to the disk",
              {"file", target.string()}, {"error", flushed.error()});
    return std::unexpected(folder_not_flushed());
  }

 private:
  const FileCalls& calls_;
  std::string path_;
  int fd_ = -1;
  bool left_behind_ = false;  // created and not renamed yet
};

// Whether `file` is a rider's file that is no longer the one its owner last
// read or wrote (its identity alone: the owner compared its content already).
bool replaced_since_seen(const std::filesystem::path& file) {
  const auto seen = seen_of(file);
  if (!seen) return false;
  const auto now = identity_now(file);
  return now && *now != seen->identity;
}

// The steps every atomic replacement shares; `write_content(fd)` writes the
// content into the temporary file, of which `digest` is a digest when known.
template <class WriteContent>
std::expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& target,
                                                             const FileCalls& calls,
                                                             std::optional<std::size_t> digest,
                                                             WriteContent&& write_content) {
  const std::string& target_text = target.native();
  if (target_text.find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (is_held_damaged_file(target)) return std::unexpected(damaged_file_not_kept());
  if (is_unread_data_file(target)) return std::unexpected(unread_file_not_replaced());
  if (replaced_since_seen(target)) return std::unexpected(file_changed_meanwhile());
  TemporaryFile temporary(calls, fmt::format("{}.{:016x}.tmp", target_text, random_u64()));
  if (auto created = temporary.create(); !created) return created;
  if (auto written = std::forward<WriteContent>(write_content)(temporary.fd()); !written) return written;
  return temporary.replace(target, digest);
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view contents, const FileCalls& calls) {
  return replace_file_atomically(target, calls, content_digest(contents),
                                 [&](int fd) { return write_all(calls, fd, contents); });
}

std::expected<std::uint64_t, std::error_code> write_file_atomic_pieces(const std::filesystem::path& target,
                                                                       const ContentPieces& next_piece,
                                                                       const FileCalls& calls) {
  std::uint64_t length = 0;
  const auto write_pieces = [&](int fd) -> std::expected<void, std::error_code> {
    std::string piece;
    for (bool more = true; more;) {
      piece.clear();
      const auto made = next_piece(piece);
      if (!made) return std::unexpected(made.error());
      more = *made;
      if (auto written = write_all(calls, fd, piece); !written) return written;
      length += piece.size();
    }
    return {};
  };
  if (auto replaced = replace_file_atomically(target, calls, std::nullopt, write_pieces); !replaced) {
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

namespace {

// open_data_file's work; `opened` gets what the file was once it was open.
std::expected<OpenedDataFile, std::error_code> open_data_file_as(const std::filesystem::path& path,
                                                                 std::optional<FileIdentity>& opened_as) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  OpenedDataFile opened{FileHandle(fd)};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  opened_as = identity_of(info);
  if (!S_ISREG(info.st_mode)) {
    TORVI_LOG(warn, "torvi::files", "Refused to read a data file that is not a regular file",
              {"file", path.string()}, {"type", file_type_text(info.st_mode)});
    return std::unexpected(not_a_regular_file());
  }
  opened.size = static_cast<std::uint64_t>(info.st_size);
  return opened;
}

// read_file's work; `opened_as` gets what the file was once it was open.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes,
                                                            std::optional<FileIdentity>& opened_as) {
  auto opened = open_data_file_as(path, opened_as);
  if (!opened) return std::unexpected(opened.error());
  const std::error_code too_large = std::make_error_code(std::errc::file_too_large);
  if (opened->size > max_bytes) return std::unexpected(too_large);
  std::string content;
  content.reserve(static_cast<std::size_t>(opened->size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(opened->file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) return std::unexpected(too_large);  // grown meanwhile
  }
  return content;
}

}  // namespace

std::expected<OpenedDataFile, std::error_code> open_data_file(const std::filesystem::path& path) {
  std::optional<FileIdentity> ignored;
  return open_data_file_as(path, ignored);
}

std::expected<OpenedDataFile, std::error_code> open_ride_file(const std::filesystem::path& path,
                                                              std::optional<std::uint64_t> max_bytes) {
  auto opened = open_data_file(path);
  if (!opened) return opened;
  if (on_kernel_file_system(opened->file.get())) {
    TORVI_LOG(warn, "torvi::files", "Refused to read a data file that is not a regular file",
              {"file", path.string()}, {"type", "file of the kernel"});
    return std::unexpected(not_a_regular_file());
  }
  if (max_bytes && opened->size > *max_bytes) {
    TORVI_LOG(warn, "torvi::files", "Refused to read a ride file larger than any ride",
              {"file", path.string()}, {"bytes", opened->size}, {"limit", *max_bytes});
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return opened;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
  std::optional<FileIdentity> ignored;
  return read_whole_file(path, max_bytes, ignored);
}

bool is_damage(const std::error_code& error) {
  // The errors of a read that may work the next time; any other is the file's own.
  static constexpr std::errc passing[] = {
      std::errc::permission_denied,
      std::errc::operation_not_permitted,
      std::errc::too_many_files_open,
      std::errc::too_many_files_open_in_system,
      std::errc::io_error,
      std::errc::not_enough_memory,
      std::errc::no_buffer_space,
      std::errc::resource_unavailable_try_again,
      std::errc::device_or_resource_busy,
      std::errc::interrupted,
      std::errc::text_file_busy,
      std::errc::timed_out,
      std::errc::no_lock_available,
  };
  return std::ranges::none_of(passing, [&error](std::errc code) { return error == code; });
}

bool is_not_found(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

std::filesystem::path damaged_copy_path(const std::filesystem::path& file, unsigned number) {
  std::filesystem::path copy = file;
  copy += ".damaged";
  if (number > 1) copy += "." + std::to_string(number);
  return copy;
}

namespace {

// A file whose last read failed for now.
struct UnreadNote {
  std::error_code error;
  std::chrono::steady_clock::time_point last_try;  // when its owner last read it
};

// The files write_file_atomic and remove_data_file leave alone: the damaged
// ones of which no copy could be kept, for the rest of the run, and those
// whose last read failed, until they are read. With them, the rider's
// sentences of their refusals, which live as long as the program.

struct HeldFiles {
  std::mutex mutex;
  std::set<std::string> paths;
  std::map<std::string, UnreadNote, std::less<>> unread;
  std::set<std::string, std::less<>> refusals;
  // The rider's files as their owners last read or wrote them.
  std::map<std::string, SeenFile, std::less<>> seen;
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

void note_seen_again(const std::filesystem::path& file, SeenFile seen) {
  HeldFiles& held = held_files();
  std::lock_guard lock(held.mutex);
  if (held.seen.empty()) return;
  const auto found = held.seen.find(file.lexically_normal().native());
  if (found != held.seen.end()) found->second = seen;
}

std::optional<SeenFile> seen_of(const std::filesystem::path& file) {
  HeldFiles& held = held_files();
  std::lock_guard lock(held.mutex);
  if (held.seen.empty()) return std::nullopt;
  const auto found = held.seen.find(file.lexically_normal().native());
  if (found == held.seen.end()) return std::nullopt;
  return found->second;
}

// The error of the last read of `file` while it failed.
std::optional<std::error_code> unread_error(const std::filesystem::path& file) {
  HeldFiles& held = held_files();
  std::lock_guard lock(held.mutex);
  if (held.unread.empty()) return std::nullopt;
  const auto found = held.unread.find(file.lexically_normal().native());
  if (found == held.unread.end()) return std::nullopt;
  return found->second.error;
}

// Whether the file on disk is no longer the one its owner last read or
// wrote. One of too recent times is read and compared with what was read.
bool changed_since_seen(const std::filesystem::path& file) {
  const auto seen = seen_of(file);
  if (!seen) return false;  // not a file whose owner keeps what it read
  const auto now = identity_now(file);
  if (!now || *now != seen->identity) return true;
  if (seen->settled) return false;
  const std::int64_t read_at = wall_clock_ns();
  std::optional<FileIdentity> opened_as;
  const auto content = read_whole_file(file, default_max_file_bytes, opened_as);
  if (!content || opened_as != seen->identity || seen->digest != content_digest(*content)) return true;
  note_seen_again(file, seen_file(*opened_as, read_at, *content));
  return false;
}

bool exists_now(const std::filesystem::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0;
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
  const int copy_fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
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

std::string_view lasting_refusal(std::string text) {
  HeldFiles& held = held_files();
  std::lock_guard lock(held.mutex);
  return *held.refusals.insert(std::move(text)).first;
}

std::expected<void, std::error_code> keep_damaged_copy(const std::filesystem::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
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
    return std::unexpected(data_file_error(DataFileError::every_name_taken));
  }();
  ::close(fd);
  return kept;
}

void set_aside_damaged_file(const std::filesystem::path& file, std::string_view reason,
                            std::string_view log_target, std::string_view message) {
  log_damaged_file(file, reason, log_target, message);
  if (auto kept = keep_damaged_copy(file); !kept) {
    TORVI_LOG(warn, log_target, "Could not keep a copy of a damaged data file, so it is not saved over",
              {"file", file.string()}, {"error", kept.error()});
    HeldFiles& held = held_files();
    std::lock_guard lock(held.mutex);
    held.paths.insert(file.lexically_normal().native());
  }
}

namespace {

// Moves `file` (whatever it is) to the first damaged-copy name not taken; a
// regular file is made owner-only, as a copy is. The name it went to.
std::expected<std::filesystem::path, std::error_code> move_damaged_file_aside(
    const std::filesystem::path& file, bool regular) {
  for (unsigned number = 1; number <= max_damaged_copies; ++number) {
    const std::filesystem::path aside = damaged_copy_path(file, number);
    struct stat taken {};
    if (::lstat(aside.c_str(), &taken) == 0) continue;
    if (::rename(file.c_str(), aside.c_str()) != 0) return std::unexpected(last_error());
    if (regular) ::chmod(aside.c_str(), 0600);
    return aside;
  }
  return std::unexpected(data_file_error(DataFileError::every_name_taken));
}

}  // namespace

void set_aside_damaged_state_file(const std::filesystem::path& file, std::string_view reason,
                                  std::string_view log_target, std::string_view message) {
  TORVI_LOG(warn, log_target, message, {"file", file.string()}, {"error", reason});
  // Anything but a regular file (a folder could not even be saved over) goes as a whole.
  struct stat info {};
  const bool regular_or_gone = ::lstat(file.c_str(), &info) != 0 || S_ISREG(info.st_mode);
  const auto kept = regular_or_gone
                        ? keep_damaged_copy(file)
                        : std::expected<void, std::error_code>(std::unexpected(not_a_regular_file()));
  if (kept) return;
  const auto moved = move_damaged_file_aside(file, regular_or_gone);
  if (moved) {
    TORVI_LOG(warn, log_target, "Moved a damaged state file aside, as no copy of it could be kept",
              {"file", file.string()}, {"to", moved->string()}, {"error", kept.error()});
    return;
  }
  std::error_code removal;
  std::filesystem::remove(file, removal);
  if (removal && !is_not_found(removal)) {
    TORVI_LOG(warn, log_target, "Could not remove a damaged state file of which no copy could be kept",
              {"file", file.string()}, {"error", removal});
    return;
  }
  TORVI_LOG(warn, log_target, "Removed a damaged state file, as no copy of it could be kept",
            {"file", file.string()}, {"error", moved.error()});
}

void log_damaged_file(const std::filesystem::path& file, std::string_view reason, std::string_view log_target,
                      std::string_view message) {
  TORVI_LOG(warn, log_target, message, {"file", file.string()}, {"error", reason});
}

bool is_held_damaged_file(const std::filesystem::path& file) { return is_held(file) && exists_now(file); }

std::string_view damaged_file_refusal(const std::filesystem::path& file) {
  return lasting_refusal(
      fmt::format("文件 {} 已损坏且无法备份，为保留其内容未作更改。请将它移到别处后重试。", file.string()));
}

std::optional<std::string_view> replacement_refusal(const std::filesystem::path& file,
                                                    const std::error_code& error) {
  if (error == damaged_file_not_kept()) return damaged_file_refusal(file);
  if (error == std::errc::is_a_directory) {
    return lasting_refusal(fmt::format(
        "文件 {} 的位置上是一个文件夹，为保留其内容未作更改。请将它移到别处后重试。", file.string()));
  }
  if (error == file_changed_meanwhile()) {
    return lasting_refusal(fmt::format(
        "文件 {} 在本程序读取之后被其他程序更改过，为保留其内容未作更改。请重试。", file.string()));
  }
  if (error != unread_file_not_replaced()) return std::nullopt;
  const std::error_code read_error = unread_error(file).value_or(std::make_error_code(std::errc::io_error));
  return unread_file_refusal({file, read_error}, "为保留其内容未作更改");
}

std::optional<std::string_view> unwritable_folder_refusal(const std::filesystem::path& file,
                                                          const std::error_code& error) {
  // The save's new file could not be made beside the file, or the file not removed from its folder.
  if (error != std::errc::read_only_file_system && !is_permission_error(error)) return std::nullopt;
  return lasting_refusal(
      fmt::format("文件夹 {} 无法写入（{}），{} 未作更改。请让运行本程序的用户可以写入这个文件夹后重试。",
                  file.parent_path().string(),
                  error == std::errc::read_only_file_system ? "所在的文件系统是只读的" : "没有写入权限",
                  file.filename().string()));
}

std::optional<std::string_view> unflushed_folder_notice(const std::filesystem::path& file,
                                                        const std::error_code& error) {
  if (error != folder_not_flushed()) return std::nullopt;
  return lasting_refusal(fmt::format(
      "更改已写入文件 {}，但它所在的文件夹 {} 未能同步到磁盘：突然断电可能让它恢复为更改之前的内容。"
      "请检查这个文件夹所在的磁盘；之后的每次保存都会再次同步它。",
      file.string(), file.parent_path().string()));
}

std::string_view unread_reason(const std::error_code& error) {
  return is_permission_error(error) ? "没有读取权限" : "读取出错";
}

std::string_view unread_remedy(const std::error_code& error) {
  return is_permission_error(error) ? "请让运行本程序的用户可以读取它（例如把它的所有者改回这个用户）"
                                    : "请检查这个文件和它所在的磁盘";
}

std::string_view unread_file_refusal(const UnreadFile& unread, std::string_view consequence) {
  return lasting_refusal(fmt::format("文件 {} 无法读取（{}），{}。{}后重试。", unread.file.string(),
                                     unread_reason(unread.error), consequence, unread_remedy(unread.error)));
}

std::expected<void, std::error_code> remove_data_file(const std::filesystem::path& file) {
  if (is_held_damaged_file(file)) return std::unexpected(damaged_file_not_kept());
  if (is_unread_data_file(file)) return std::unexpected(unread_file_not_replaced());
  std::error_code error;
  std::filesystem::remove(file, error);
  if (error && !is_not_found(error)) return std::unexpected(error);
  note_seen_again(file, SeenFile{});
  return {};
}

void note_unreadable_data_file(const std::filesystem::path& file, const std::error_code& error,
                               std::string_view log_target) {
  bool known = false;
  {
    HeldFiles& held = held_files();
    std::lock_guard lock(held.mutex);
    // Read again by the rule of files that could not be read, until one is.
    held.seen.erase(file.lexically_normal().native());
    const auto [entry, inserted] = held.unread.try_emplace(file.lexically_normal().native());
    known = !inserted && entry->second.error == error;
    entry->second = {error, std::chrono::steady_clock::now()};
  }
  // Its owner tries it again while it is shown: the same failure is told once.
  if (known) {
    TORVI_LOG(debug, log_target, "A data file still cannot be read", {"file", file.string()},
              {"error", error});
    return;
  }
  TORVI_LOG(warn, log_target, "Could not read a data file; it is read again before it is saved over",
            {"file", file.string()}, {"error", error});
}

namespace {

// The file has been read as `seen`: saves may replace it while it stays so.
void note_read_as(const std::filesystem::path& file, std::optional<SeenFile> seen) {
  HeldFiles& held = held_files();
  std::lock_guard lock(held.mutex);
  const std::string key = file.lexically_normal().native();
  if (!held.unread.empty()) held.unread.erase(key);
  if (seen) {
    held.seen.insert_or_assign(key, *seen);
  } else {
    held.seen.erase(key);  // what it is cannot be told: nothing to compare
  }
}

}  // namespace

void note_data_file_read(const std::filesystem::path& file) {
  const std::int64_t now = wall_clock_ns();
  const auto identity = identity_now(file);
  note_read_as(file, identity ? std::optional(seen_file(*identity, now, std::nullopt)) : std::nullopt);
}

std::expected<std::string, std::error_code> read_data_file(const std::filesystem::path& file,
                                                           std::uint64_t max_bytes,
                                                           std::string_view log_target) {
  const std::int64_t read_at = wall_clock_ns();
  std::optional<FileIdentity> opened_as;
  auto text = read_whole_file(file, max_bytes, opened_as);
  if (!text && !is_not_found(text.error()) && !is_damage(text.error())) {
    note_unreadable_data_file(file, text.error(), log_target);
    return text;
  }
  if (!text && is_not_found(text.error())) {
    note_read_as(file, SeenFile{});
    return text;
  }
  // A damage that could not even be opened (a loop of links) is what it is now.
  if (!opened_as) opened_as = identity_now(file);
  const auto content = text ? std::optional<std::string_view>(*text) : std::nullopt;
  note_read_as(file, opened_as ? std::optional(seen_file(*opened_as, read_at, content)) : std::nullopt);
  return text;
}

bool is_unread_data_file(const std::filesystem::path& file) {
  return unread_error(file).has_value() && exists_now(file);
}

std::optional<UnreadFile> unread_data_file(const std::filesystem::path& file) {
  const auto error = unread_error(file);
  if (!error || !exists_now(file)) return std::nullopt;
  return UnreadFile{file, *error};
}

bool read_again_due(const std::filesystem::path& file, ReadAgain when) {
  {
    const auto now = std::chrono::steady_clock::now();
    HeldFiles& held = held_files();
    std::lock_guard lock(held.mutex);
    const auto found =
        held.unread.empty() ? held.unread.end() : held.unread.find(file.lexically_normal().native());
    if (found != held.unread.end()) {
      if (when == ReadAgain::when_due && now - found->second.last_try < read_again_period) return false;
      found->second.last_try = now;
      return true;
    }
  }
  return when == ReadAgain::now && changed_since_seen(file);
}

void set_aside_unread_state_file(const std::filesystem::path& file, std::string_view log_target) {
  const auto error = unread_error(file);
  if (!error) return;
  set_aside_damaged_state_file(file, error->message(), log_target,
                               "Setting aside a state file that could not be read");
  note_data_file_read(file);
}

}  // namespace torvi
