// Whole-file reading, the atomic file writer, and the rule for data files
// that would not load: kept aside as copies before anything is saved over them.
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
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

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

// Writes every byte of `data` to `fd`, retrying interrupted and short writes;
// a write that accepts nothing fails with an I/O error.
std::expected<void, std::error_code> write_all(const FileCalls& calls, int fd, std::string_view data);

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view contents,
                                                       const FileCalls& calls = system_file_calls());

// Appends the next piece of a file's content to `piece` (empty at each call);
// false once the content is whole.
using ContentPieces = std::function<bool(std::string& piece)>;

// write_file_atomic for content made while it is written: each piece goes to
// the temporary file as it comes, so a large file is never held whole. The
// length written.
std::expected<std::uint64_t, std::error_code> write_file_atomic_pieces(
    const std::filesystem::path& target, const ContentPieces& next_piece,
    const FileCalls& calls = system_file_calls());

// The name of the file that write_file_atomic's temporary file of this name
// was to replace: "<target>.<16 hex digits>.tmp" gives "<target>"; none for
// any other name. A write killed before its rename leaves such a file.
std::optional<std::string_view> atomic_write_target_name(std::string_view temporary_name);

inline constexpr std::uint64_t unbounded_file_size = std::numeric_limits<std::uint64_t>::max();

// Reads a whole file. Errors keep their system code (ENOENT for a missing
// file). A file of more than `max_bytes` fails with EFBIG ("File too large")
// after at most `max_bytes` + 1 bytes were read: a data file of the wrong size
// costs neither the time nor the memory of reading it.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes = unbounded_file_size);

// True when the error means the file or folder does not exist.
bool is_not_found(const std::error_code& error);

// The names the damages of a data file are kept under, oldest first:
// "<file>.damaged", then "<file>.damaged.2" up to "<file>.damaged.<max_damaged_copies>".
inline constexpr unsigned max_damaged_copies = 10;
std::filesystem::path damaged_copy_path(const std::filesystem::path& file, unsigned number = 1);

// A damaged file larger than this is not copied: no data file of the program
// comes near it, and a copy at every start would cost the rider the time.
inline constexpr std::uint64_t max_damaged_copy_bytes = std::uint64_t{64} * 1024 * 1024;

// Keeps the bytes of a damaged regular file as a copy of its own, owner-only,
// under the first damaged-copy name not taken; the file itself, its bytes and
// its mode stay as they are. A damage kept already (a copy with the same
// bytes) is not kept twice, so a damaged file met at every start costs one
// copy. A file gone meanwhile, or a folder in its place (nothing can be saved
// over it either), keeps nothing. Fails when no copy could be made, also when
// every name is taken: the oldest damages are the ones kept.
std::expected<void, std::error_code> keep_damaged_copy(const std::filesystem::path& file);

// The one rule for a data file that would not load and that the program may
// later save over: one warning under `log_target` naming the file and the
// reason, and the file kept aside at once with keep_damaged_copy, so that no
// save can overwrite the rider's bytes. When no copy can be made, that is
// logged too and write_file_atomic refuses to replace the file for the rest
// of the run (`damaged_file_not_kept`), unless it is gone by then.
void set_aside_damaged_file(const std::filesystem::path& file, std::string_view reason,
                            std::string_view log_target, std::string_view message);

// The error of a save over a damaged file that could not be kept.
std::error_code damaged_file_not_kept();

// The one rule for the program's small data files: none when the file is
// missing; else its text read with at most `max_bytes` and handed to `parse`
// (text → std::expected<Record, std::string>). A file that cannot be read or
// that `parse` refuses is set aside with `message` (set_aside_damaged_file)
// and its reason returned, so the caller can tell damaged from missing.
template <class Parse>
auto load_data_file(const std::filesystem::path& file, std::uint64_t max_bytes, Parse&& parse,
                    std::string_view log_target, std::string_view message)
    -> std::expected<std::optional<typename std::invoke_result_t<Parse, std::string_view>::value_type>,
                     std::string> {
  using Record = typename std::invoke_result_t<Parse, std::string_view>::value_type;
  std::string reason;
  if (auto text = read_file(file, max_bytes); !text) {
    if (is_not_found(text.error())) return std::optional<Record>();
    reason = text.error().message();
  } else if (auto record = std::forward<Parse>(parse)(std::string_view(*text)); !record) {
    reason = std::move(record.error());
  } else {
    return std::optional<Record>(std::move(*record));
  }
  set_aside_damaged_file(file, reason, log_target, message);
  return std::unexpected(std::move(reason));
}

}  // namespace torvi
