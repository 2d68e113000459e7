// Whole-file reading and the atomic file writer.
//
// Every data file of the program is replaced through write_file_atomic: the
// content goes to a new sibling "<target>.<16 hex digits>.tmp" created
// exclusively with mode 0600, is flushed to stable storage, and is renamed over
// the target. Readers see the old or the new content, never a mix, also after a
// crash. Recordings that grow row by row use appending writers instead.
//
// The system calls go through FileCalls so tests can inject failures of the
// write, flush and rename steps.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace torvi {

struct FileCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*full_sync)(int fd);  // the strongest flush the system offers
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

// The operating system's own calls.
const FileCalls& system_file_calls();

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view contents,
                                                       const FileCalls& calls = system_file_calls());

inline constexpr std::uint64_t unbounded_file_size = std::numeric_limits<std::uint64_t>::max();

// Reads a whole file. Errors keep their system code (ENOENT for a missing
// file). A file of more than `max_bytes` fails with EFBIG ("File too large")
// after at most `max_bytes` + 1 bytes were read: a data file of the wrong size
// costs neither the time nor the memory of reading it.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes = unbounded_file_size);

// True when the error means the file or folder does not exist.
bool is_not_found(const std::error_code& error);

// The name a damaged data file is kept under: "<file>.damaged".
std::filesystem::path damaged_copy_path(const std::filesystem::path& file);

// Keeps a regular file as "<file>.damaged", owner-only, unless a copy is
// there already: the oldest damage is the one worth keeping. The file itself
// stays where it is; a file gone meanwhile, or a folder in its place
// (nothing can be saved over it either), keeps nothing.
std::expected<void, std::error_code> keep_damaged_copy(const std::filesystem::path& file);

// The one rule for a data file that would not load and that the program may
// later save over: one warning under `log_target` naming the file and the
// reason, and the file kept aside at once with keep_damaged_copy, so that no
// save can overwrite the rider's bytes.
void set_aside_damaged_file(const std::filesystem::path& file, std::string_view reason,
                            std::string_view log_target, std::string_view message);

}  // namespace torvi
