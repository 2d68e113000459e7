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

#include <expected>
#include <filesystem>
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

// Reads a whole file. Errors keep their system code (ENOENT for a missing file).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// True when the error means the file or folder does not exist.
bool is_not_found(const std::error_code& error);

// The name a damaged data file is kept under: "<file>.damaged".
std::filesystem::path damaged_copy_path(const std::filesystem::path& file);

// Copies a data file found damaged to "<file>.damaged" before it is first
// saved over, so the rider's bytes survive. An existing copy is left alone:
// the oldest damage is the one worth keeping. A file gone meanwhile is no
// error.
std::expected<void, std::error_code> keep_damaged_copy(const std::filesystem::path& file);

}  // namespace torvi
