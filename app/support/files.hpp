// Whole-file reading, the atomic file writer, the one rule for opening a data
// file to read it, and the rules for data files that would not load.
//
// Every data file of the program is replaced through write_file_atomic: the
// content goes to a new sibling "<target>.<16 hex digits>.tmp" created
// exclusively with mode 0600, is flushed to stable storage, and is renamed over
// the target; then the folder is flushed too, since the rename lives in the
// folder and, until the folder is on the disk, a power cut can bring the old
// file back. Only then is the file saved. Readers see the old or the new
// content, never a mix, also after a crash. Recordings that grow row by row
// use appending writers instead.
//
// Every reader opens its file with open_data_file: without blocking, and only
// a regular file. A FIFO, a device or a folder in a data file's place is
// refused, so that no read waits for a writer that never comes or reads on
// for ever. Every read has a length bound: a whole-file read its `max_bytes`,
// a ride's file, read a piece at a time, max_ride_file_bytes (open_ride_file).
//
// A data file that would not load is either damaged (its content is refused,
// it is too large, or it is no regular file) or merely unreadable now (EACCES,
// EMFILE, EIO): only a damage is set aside. The rider's files keep their
// damage: one that cannot be copied aside is not saved over. Nor is one that
// could not be read: a save replaces only what the program has seen. Its
// owner reads it again (read_data_file_again) before a save or a command that
// needs what it holds, when its own view asks, and on a timer, never at every
// poll; while it still cannot be read, the save is refused by name, and the
// owner tells it with the file, why and what to do (`UnreadFile`). The
// program's own state files are never held that way: they are moved aside or
// removed.
//
// The program is not alone with the rider's files: a restore, a sync tool or
// an editor may replace or change one while it runs. What a rider's file was
// when it was last read or written (its device, inode, size, modification and
// change times, or "no file") is kept, and its owner reads it again as soon as
// the file on disk is another, whatever the reason; a save is a change applied
// to what the file holds then, never a copy made before.
//
// The system calls go through FileCalls so tests can inject failures of the
// write, flush, rename and folder flush steps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <unistd.h>

namespace torvi {

// An open file descriptor that is closed when it goes away.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileHandle() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor to a new owner, which closes it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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

// Flushes the folder that holds `file` to stable storage (opened through
// `calls`, then their full_sync), so that a name just made, renamed or
// removed in it survives a power cut. A file system that cannot flush a
// folder (EINVAL) counts as flushed.
std::expected<void, std::error_code> sync_parent_folder(const std::filesystem::path& file,
                                                        const FileCalls& calls = system_file_calls());

// The atomic write. A rider's file that the program reads (read_data_file) is
// replaced only while it is the file last read or written: one changed on
// disk since is refused (`file_changed_meanwhile`), as one that could not be
// read is. A write whose folder could not be flushed after the rename fails
// with `folder_not_flushed` (the folder's own error logged): the file holds
// the new content, but a power cut may bring the old one back.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view contents,
                                                       const FileCalls& calls = system_file_calls());

// The error of a write whose rename was made but whose folder could not be
// flushed: the file holds the new content, not yet for sure on the disk.
std::error_code folder_not_flushed();

// Whether a write left its new content in the file: it succeeded, or only the
// flush of its folder failed. Its owner then holds what the file holds, and
// still reports the failure (`unflushed_folder_notice`).
bool content_in_place(const std::expected<void, std::error_code>& written);

// What the rider reads when a save of `file` failed with folder_not_flushed():
// the file holds the change, the folder that could not be flushed, what a
// power cut could do, and what to do; none for any other error. The text
// lives as long as the program.
std::optional<std::string_view> unflushed_folder_notice(const std::filesystem::path& file,
                                                        const std::error_code& error);

// Appends the next piece of a file's content to `piece` (empty at each call);
// false once the content is whole, or the error that leaves it unfinished.
using ContentPieces = std::function<std::expected<bool, std::error_code>(std::string& piece)>;

// write_file_atomic for content made while it is written: each piece goes to
// the temporary file as it comes, so a large file is never held whole. The
// length written; content that fails part-way leaves the target as it was.
std::expected<std::uint64_t, std::error_code> write_file_atomic_pieces(
    const std::filesystem::path& target, const ContentPieces& next_piece,
    const FileCalls& calls = system_file_calls());

// The name of the file that write_file_atomic's temporary file of this name
// was to replace: "<target>.<16 hex digits>.tmp" gives "<target>"; none for
// any other name. A write killed before its rename leaves such a file.
std::optional<std::string_view> atomic_write_target_name(std::string_view temporary_name);

// A data file open for reading, and its size when it was opened.
struct OpenedDataFile {
  FileHandle file;
  std::uint64_t size = 0;
};

// The one opening rule of every reader of a data file: opened read-only
// without blocking (a FIFO would wait for a writer), then refused with
// `not_a_regular_file()` and a warning naming it unless it is a regular file
// (a device such as /dev/zero never ends). Errors keep their system code
// (ENOENT for a missing file).
std::expected<OpenedDataFile, std::error_code> open_data_file(const std::filesystem::path& path);

// The error of a data file that is a FIFO, a device, a socket or a folder, or
// of a ride's file that is a file of the kernel's.
std::error_code not_a_regular_file();

// The bound of the ride files the program parses (session CSV, raw log),
// which are read a piece at a time: their cost is not memory but the time of
// reading them. A day of riding writes about 20 MB of CSV and 200 MB of raw
// log, so no ride comes near it; a file above it is no ride, and reading it
// through (a sparse file of many gigabytes) would hold its request or the
// start for minutes. The GPX a save writes is never parsed, only sent as it
// is, and is not held to it.
inline constexpr std::uint64_t max_ride_file_bytes = std::uint64_t{1} << 30;

// open_data_file for a ride's file, which is read or sent a piece at a time
// for as long as its size says: one of more than `max_bytes` (none: no
// bound, for the GPX a save wrote) is refused with EFBIG ("File too large"),
// and a file of the kernel's own file systems (/proc, /sys: its size tells
// nothing, and a link to /proc/self/mem reads as empty) as no regular file,
// each with a warning naming it, before any byte of it is read.
std::expected<OpenedDataFile, std::error_code> open_ride_file(
    const std::filesystem::path& path, std::optional<std::uint64_t> max_bytes = max_ride_file_bytes);

// The bound of a whole-file read that names none: far above any small data
// file of the program, far below what a read into memory may cost.
inline constexpr std::uint64_t default_max_file_bytes = std::uint64_t{64} * 1024 * 1024;

// Reads a whole file opened with open_data_file. A file of more than
// `max_bytes` fails with EFBIG ("File too large") after at most `max_bytes` + 1
// bytes were read: a data file of the wrong size costs neither the time nor
// the memory of reading it.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes = default_max_file_bytes);

// read_file for a data file whose owner may save over it (load_data_file):
// what came of the read is noted for the file's owner. The identity of the
// file read, or "no file", or a damage's, is kept (`read_again_due` compares
// the file on disk with it); a file that cannot be read for now is noted as
// such (note_unreadable_data_file, under `log_target`).
std::expected<std::string, std::error_code> read_data_file(const std::filesystem::path& file,
                                                           std::uint64_t max_bytes,
                                                           std::string_view log_target);

// Whether a read error means that the file itself is unfit (too large, no
// regular file, a loop of links): a damage, the same at every read. An error
// that may pass (EACCES, EMFILE, EIO, ENOMEM) is no damage.
bool is_damage(const std::error_code& error);

// True when the error means the file or folder does not exist.
bool is_not_found(const std::error_code& error);

// A data file that could not be read for now (`error` is no damage): a
// warning under `log_target` naming it, and, until it is read again
// (`note_data_file_read`), write_file_atomic and remove_data_file refuse to
// replace or delete it (`unread_file_not_replaced`) while it is there. Its
// owner reads it again before a save and before it shows what it holds.
void note_unreadable_data_file(const std::filesystem::path& file, const std::error_code& error,
                               std::string_view log_target);

// The file has been read, or found missing or damaged: saves may replace it.
// What it is now is kept as what was read.
void note_data_file_read(const std::filesystem::path& file);

// True while the last read of `file` failed for now and it is still there.
bool is_unread_data_file(const std::filesystem::path& file);

// The error of a save over, or a deletion of, a file that could not be read.
std::error_code unread_file_not_replaced();

// The error of a save over a file that changed on disk after its owner last
// read it: the owner reads it again and applies its change to what it holds.
std::error_code file_changed_meanwhile();

// A data file whose last read failed for now, as the rider is told of it.
struct UnreadFile {
  std::filesystem::path file;
  std::error_code error;  // no damage: EACCES, EIO, …
};

// The note of `file` while its last read failed for now and it is still there.
std::optional<UnreadFile> unread_data_file(const std::filesystem::path& file);

// Why a file could not be read, in the rider's words: "没有读取权限" or "读取出错".
std::string_view unread_reason(const std::error_code& error);

// What the rider does about it, a clause without its full stop.
std::string_view unread_remedy(const std::error_code& error);

// Keeps a refusal's sentence for the rest of the run: an error value holds a
// view of its text. The same text is kept once.
std::string_view lasting_refusal(std::string text);

// What the rider reads when something could not be done because `unread`
// could not be read: the file, why, `consequence`, and what to do. The text
// lives as long as the program.
std::string_view unread_file_refusal(const UnreadFile& unread, std::string_view consequence);

// When the owner of a file that could not be read reads it again.
enum class ReadAgain {
  now,       // a save or a command needs what it holds, or the data files' timer ticks
  when_due,  // its view, which a page may poll: once every `read_again_period` at most,
             // and never for a change on disk alone
};

// How often the data files' timer reads again a file that could not be read,
// and its view at most.
inline constexpr std::chrono::seconds read_again_period{5};

// Whether `file`'s owner reads it again now: its last read failed for now
// (noted by note_unreadable_data_file) and `when` allows a try, which is then
// counted as made; or, when `when` is `now`, the file on disk is no longer
// the one last read or written (read_data_file, write_file_atomic): replaced,
// appeared where there was none, gone, changed in place. That costs a stat,
// and a read only while the file's times are too recent to tell a change
// made within their granularity (then what it holds is compared). A view
// leaves that to the data files' timer, which follows within a period.
bool read_again_due(const std::filesystem::path& file, ReadAgain when);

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
// copy. A file gone meanwhile, a link, or anything but a regular file (a
// folder, a FIFO: nothing to keep, and the save replaces it) keeps nothing.
// Fails when no copy could be made, also when every name is taken: the oldest
// damages are the ones kept.
std::expected<void, std::error_code> keep_damaged_copy(const std::filesystem::path& file);

// The rule for a rider's data file that would not load and that the program
// may later save over: one warning under `log_target` naming the file and the
// reason, and the file kept aside at once with keep_damaged_copy, so that no
// save can overwrite the rider's bytes. When no copy can be made, that is
// logged too and write_file_atomic and remove_data_file refuse to replace or
// delete the file for the rest of the run (`damaged_file_not_kept`), unless it
// is gone by then.
void set_aside_damaged_file(const std::filesystem::path& file, std::string_view reason,
                            std::string_view log_target, std::string_view message);

// The warning of a damaged data file the program never saves over.
void log_damaged_file(const std::filesystem::path& file, std::string_view reason, std::string_view log_target,
                      std::string_view message);

// The rule for a damaged state file of the program's own (the parked ride's
// record, the ride-in-progress marker): it describes a ride already dropped or
// already recorded, so it never stands in the rider's way. Kept as a copy like
// the rider's files; when no copy can be made, or it is no regular file (a
// folder could not even be saved over), it is moved to the first free
// damaged-copy name, and when none is free it is removed. Each step is logged
// under `log_target` with the file's name.
void set_aside_damaged_state_file(const std::filesystem::path& file, std::string_view reason,
                                  std::string_view log_target, std::string_view message);

// The error of a save over, or a deletion of, a damaged file that could not be kept.
std::error_code damaged_file_not_kept();

// True while `file` is a damaged file that could not be kept and is still there.
bool is_held_damaged_file(const std::filesystem::path& file);

// What the rider reads when a save or a deletion was refused with
// damaged_file_not_kept(): the file, and what to do about it. The text lives
// as long as the program.
std::string_view damaged_file_refusal(const std::filesystem::path& file);

// What the rider reads when a save or a deletion of `file` failed with
// `error` for a reason of the file's own that the rider can end: a damage
// that could not be kept, a read that failed (no permission, a read error),
// a folder in its place. The file, why, and what to do; none for any other
// error. The text lives as long as the program.
std::optional<std::string_view> replacement_refusal(const std::filesystem::path& file,
                                                    const std::error_code& error);

// The same when a save or a deletion of `file` failed because the folder it
// lies in cannot be written (no permission, a read-only file system): the
// folder, why, and what to do; none for any other error.
std::optional<std::string_view> unwritable_folder_refusal(const std::filesystem::path& file,
                                                          const std::error_code& error);

// The rule for a state file of the program's own that could not be read (its
// ride was told as unreadable) and that the program is about to write or
// remove: it is set aside as a damaged one is (set_aside_damaged_state_file),
// so that its bytes stay on disk and it never stands in the way. Nothing
// happens to a file whose last read did not fail.
void set_aside_unread_state_file(const std::filesystem::path& file, std::string_view log_target);

// Deletes a data file; a missing file counts as deleted. A damaged file that
// could not be kept, or one that could not be read, is left alone
// (`damaged_file_not_kept`, `unread_file_not_replaced`), as the writer does.
std::expected<void, std::error_code> remove_data_file(const std::filesystem::path& file);

// What becomes of a data file that would not load.
enum class DamagedFile {
  set_aside,  // a file the program saves over: kept aside first (set_aside_damaged_file)
  logged,     // a file the program only reads: a warning naming it
};

// Why a data file did not load.
struct DataFileFault {
  bool damaged = false;  // else unreadable for now, tried again at its next read
  std::string reason;
};

// The one rule for the rider's small data files: none when the file is
// missing; else its text read with at most `max_bytes` (read_data_file, which
// keeps what the file was for read_again_due) and handed to `parse`
// (text → std::expected<Record, std::string>). A file that `parse` refuses, or
// that is damaged (`is_damage`), is set aside with `message`
// (set_aside_damaged_file), or only logged with it when the program never
// saves over it; a file that cannot be read now is noted
// (note_unreadable_data_file), so no save replaces it before it is read.
// Either way the fault is returned, so the caller can tell it from a missing file.
template <class Parse>
auto load_data_file(const std::filesystem::path& file, std::uint64_t max_bytes, Parse&& parse,
                    std::string_view log_target, std::string_view message,
                    DamagedFile damaged = DamagedFile::set_aside)
    -> std::expected<std::optional<typename std::invoke_result_t<Parse, std::string_view>::value_type>,
                     DataFileFault> {
  using Record = typename std::invoke_result_t<Parse, std::string_view>::value_type;
  auto text = read_data_file(file, max_bytes, log_target);
  if (!text && !is_not_found(text.error()) && !is_damage(text.error())) {
    return std::unexpected(DataFileFault{.damaged = false, .reason = text.error().message()});
  }
  if (!text && is_not_found(text.error())) return std::optional<Record>();
  DataFileFault fault{.damaged = true};
  if (!text) {
    fault.reason = text.error().message();
  } else if (auto record = std::forward<Parse>(parse)(std::string_view(*text)); !record) {
    fault.reason = std::move(record.error());
  } else {
    return std::optional<Record>(std::move(*record));
  }
  if (damaged == DamagedFile::set_aside) {
    set_aside_damaged_file(file, fault.reason, log_target, message);
  } else {
    log_damaged_file(file, fault.reason, log_target, message);
  }
  return std::unexpected(std::move(fault));
}

// The one rule of reading again a data file whose last read failed for now,
// or which changed on disk since it was read: when a read is due
// (read_again_due), `load()` reads it again through load_data_file, which
// notes the outcome, and what it gave is returned once the file could be
// read, or was found missing or damaged, for its owner to put in place; none
// while it still cannot be read, or when no read was due. The owner calls it
// holding the lock of the file's record, before every save and on the data
// files' timer, so that two reads never put what they found in place out of
// order and a save applies its change to what the file holds; never under a
// lock that the trainer's control takes: a read may wait for the disk.
template <class Load>
auto read_data_file_again(const std::filesystem::path& file, ReadAgain when, Load&& load)
    -> std::optional<std::invoke_result_t<Load>> {
  if (!read_again_due(file, when)) return std::nullopt;
  auto loaded = std::forward<Load>(load)();
  if (is_unread_data_file(file)) return std::nullopt;
  return loaded;
}

}  // namespace torvi
