#include "app/support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/outside_write.hpp"
#include "tests/support/read_refused.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

namespace fs = std::filesystem;

std::string contents_of(const fs::path& path) { return read_file(path).value_or("<unreadable>"); }

std::vector<fs::path> leftovers(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path());
  }
  return found;
}

void put(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(WriteFileAtomic, ReplacesContentAndTightensPermissions) {
  TempDir dir;
  const auto target = dir.path() / "profile.json";
  put(target, "old", 0644);
  ASSERT_TRUE(write_file_atomic(target, "new content"));
  EXPECT_EQ(contents_of(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(dir.path()).empty());

  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(contents_of(target), "");
}

TEST(WriteFileAtomic, MissingDirectoryIsNotFoundAndCreatesNothing) {
  TempDir dir;
  auto result = write_file_atomic(dir.path() / "absent" / "x.json", "x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_not_found(result.error()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteFileAtomic, ReplacesASymbolicLinkWithoutTouchingItsTarget) {
  TempDir dir;
  const auto real = dir.path() / "real.json";
  const auto link = dir.path() / "link.json";
  put(real, "keep", 0644);
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_file_atomic(link, "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(contents_of(link), "new");
  EXPECT_EQ(contents_of(real), "keep");
}

// Each case breaks one step of the write; the old file must survive and no
// temporary file may stay behind.
struct Injected {
  int write_calls = 0;
};
thread_local Injected injected;

ssize_t failing_write(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
ssize_t zero_write(int, const void*, size_t) { return 0; }
ssize_t interrupted_then_short_write(int fd, const void* data, size_t size) {
  if (injected.write_calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, size > 3 ? 3 : size);
}
int failing_sync(int) {
  errno = EIO;
  return -1;
}
int failing_rename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST(WriteFileAtomic, FailedStepsLeaveTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    FileCalls calls;
    std::errc error;
  };
  const FileCalls real = system_file_calls();
  FileCalls write_fails = real, write_zero = real, sync_fails = real, rename_fails = real;
  write_fails.write = failing_write;
  write_zero.write = zero_write;
  sync_fails.full_sync = failing_sync;
  rename_fails.rename = failing_rename;
  const Case cases[] = {
      {"disk full on write", write_fails, std::errc::no_space_on_device},
      {"write accepts nothing", write_zero, std::errc::io_error},
      {"flush fails", sync_fails, std::errc::io_error},
      {"rename fails", rename_fails, std::errc::cross_device_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / "ride.gpx";
    put(target, "old", 0600);
    auto result = write_file_atomic(target, "new bytes", c.calls);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error() == c.error) << result.error().message();
    EXPECT_EQ(contents_of(target), "old");
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// The steps of an atomic write that reach the disk, in order: the flush of
// the temporary file, the rename, and the flush of a folder, named.
struct DiskSteps {
  static inline std::vector<std::string> steps;
  static inline int folder_error = 0;  // the error a folder's flush fails with; 0: none

  static int full_sync(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    if (!S_ISDIR(info.st_mode)) {
      steps.emplace_back("flush file");
      return ::fsync(fd);
    }
    std::error_code ignored;
    steps.push_back("flush folder " +
                    fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string());
    if (folder_error == 0) return ::fsync(fd);
    errno = folder_error;
    return -1;
  }
  static int rename(const char* from, const char* to) {
    steps.push_back(std::string("rename to ") + to);
    return ::rename(from, to);
  }
  static FileCalls calls() {
    FileCalls c = system_file_calls();
    c.full_sync = &DiskSteps::full_sync;
    c.rename = &DiskSteps::rename;
    return c;
  }
};

// A rename is on the disk only once its folder is: both forms of the write
// flush the target's folder after the rename, a subfolder's too.
TEST(WriteFileAtomic, FlushesTheFolderAfterTheRename) {
  TempDir dir;
  fs::create_directories(dir.path() / "gpx-routes");
  const FileCalls calls = DiskSteps::calls();
  DiskSteps::folder_error = 0;
  for (const fs::path& target : {dir.path() / "profile.json", dir.path() / "gpx-routes" / "gpx-1.json"}) {
    for (const bool in_pieces : {false, true}) {
      SCOPED_TRACE(target.string() + (in_pieces ? " in pieces" : " whole"));
      DiskSteps::steps.clear();
      if (in_pieces) {
        const ContentPieces one_piece = [](std::string& piece) {
          piece = "{}";
          return false;
        };
        ASSERT_TRUE(write_file_atomic_pieces(target, one_piece, calls));
      } else {
        ASSERT_TRUE(write_file_atomic(target, "{}", calls));
      }
      EXPECT_EQ(DiskSteps::steps,
                (std::vector<std::string>{"flush file", "rename to " + target.string(),
                                          "flush folder " + fs::canonical(target.parent_path()).string()}));
      EXPECT_EQ(contents_of(target), "{}");
    }
  }
}

// A folder that cannot be flushed fails the save, though the new content is
// in place, and says so; a file system that cannot flush a folder at all
// (EINVAL) counts as flushed.
TEST(WriteFileAtomic, AFailedFolderFlushFailsTheWrite) {
  const FileCalls calls = DiskSteps::calls();
  for (const int error : {EIO, EINVAL}) {
    SCOPED_TRACE(error);
    TempDir dir;
    const auto target = dir.path() / "profile.json";
    DiskSteps::folder_error = error;
    const auto written = write_file_atomic(target, "new", calls);
    DiskSteps::folder_error = 0;
    if (error == EINVAL) {
      EXPECT_TRUE(written);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), folder_not_flushed());
      EXPECT_TRUE(content_in_place(written));
      const auto notice = unflushed_folder_notice(target, written.error());
      ASSERT_TRUE(notice);
      EXPECT_NE(notice->find("更改已写入文件 " + target.string()), std::string_view::npos) << *notice;
      EXPECT_NE(notice->find("文件夹 " + dir.path().string()), std::string_view::npos) << *notice;
    }
    EXPECT_EQ(contents_of(target), "new");
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST(WriteFileAtomic, RepeatsInterruptedAndShortWrites) {
  TempDir dir;
  FileCalls calls = system_file_calls();
  calls.write = interrupted_then_short_write;
  injected = {};
  const auto target = dir.path() / "a.json";
  ASSERT_TRUE(write_file_atomic(target, "0123456789", calls));
  EXPECT_EQ(contents_of(target), "0123456789");
}

TEST(WriteFileAtomic, TemporaryNameIsTargetDotSixteenHexDotTmp) {
  TempDir dir;
  static std::string seen;
  FileCalls calls = system_file_calls();
  calls.rename = [](const char* from, const char* to) {
    seen = from;
    return ::rename(from, to);
  };
  const auto target = dir.path() / "profile.json";
  ASSERT_TRUE(write_file_atomic(target, "{}", calls));
  const std::string prefix = target.string() + ".";
  ASSERT_TRUE(seen.starts_with(prefix)) << seen;
  const std::string rest = seen.substr(prefix.size());
  ASSERT_EQ(rest.size(), 16u + 4u) << rest;
  EXPECT_TRUE(rest.ends_with(".tmp"));
  EXPECT_EQ(rest.substr(0, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ReadFile, DistinguishesMissingFiles) {
  TempDir dir;
  auto missing = read_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  auto directory = read_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_FALSE(is_not_found(directory.error()));
}

// A file past the limit is refused without being read: a sparse file of a
// gigabyte, or a device that never ends.
TEST(ReadFile, RefusesFilesPastTheLimit) {
  TempDir dir;
  const auto file = dir.path() / "sparse";
  ASSERT_TRUE(write_file_atomic(file, "12345"));
  EXPECT_EQ(read_file(file, 5), "12345");
  auto small = read_file(file, 4);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), std::errc::file_too_large);
  fs::resize_file(file, std::uint64_t{1} << 30);
  EXPECT_EQ(read_file(file, 1024).error(), std::errc::file_too_large);
}

// A FIFO or a device in a data file's place is refused at once, without
// waiting for a writer or reading for ever, as a damage.
TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir.path() / "zero.json";
  fs::create_symlink("/dev/zero", zero);
  const auto random = dir.path() / "random.json";
  fs::create_symlink("/dev/urandom", random);
  for (const fs::path& file : {fifo, zero, random, dir.path()}) {
    SCOPED_TRACE(file.string());
    const auto read = read_file(file, 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), not_a_regular_file());
    EXPECT_TRUE(is_damage(read.error()));
  }
  // A damage of nothing to keep: the save replaces it.
  set_aside_damaged_file(fifo, "not a regular file", "torvi::test", "Damaged test file");
  EXPECT_FALSE(fs::exists(damaged_copy_path(fifo)));
  ASSERT_TRUE(write_file_atomic(fifo, "7"));
  EXPECT_EQ(contents_of(fifo), "7");
}

TEST(ReadFile, OnlyErrorsOfTheFileItselfAreDamage) {
  struct Case {
    std::error_code error;
    bool damage;
  };
  const Case cases[] = {
      {std::make_error_code(std::errc::file_too_large), true},
      {std::make_error_code(std::errc::too_many_symbolic_link_levels), true},
      {std::make_error_code(std::errc::illegal_byte_sequence), true},
      {not_a_regular_file(), true},
      {std::error_code(EACCES, std::system_category()), false},
      {std::error_code(EMFILE, std::system_category()), false},
      {std::error_code(EIO, std::system_category()), false},
      {std::make_error_code(std::errc::not_enough_memory), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_damage(c.error), c.damage) << c.error.message();
}

// Rewrites a file in place, as an editor or a second damage does, keeping its inode.
void rewrite_in_place(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(KeepDamagedCopy, KeepsEveryDamageOnceAsACopyOfItsOwn) {
  TempDir dir;
  const auto file = dir.path() / "profile.json";
  ASSERT_TRUE(write_file_atomic(file, "{broken"));
  ASSERT_TRUE(keep_damaged_copy(file));
  ASSERT_TRUE(keep_damaged_copy(file));  // the same damage met again: kept already
  EXPECT_EQ(damaged_copy_path(file), dir.path() / "profile.json.damaged");
  EXPECT_FALSE(fs::exists(damaged_copy_path(file, 2)));

  // A copy, not a second name: rewriting the file in place leaves it alone.
  rewrite_in_place(file, "{later damage");
  EXPECT_EQ(contents_of(damaged_copy_path(file)), "{broken");
  ASSERT_TRUE(keep_damaged_copy(file));
  EXPECT_EQ(damaged_copy_path(file, 2), dir.path() / "profile.json.damaged.2");
  EXPECT_EQ(contents_of(damaged_copy_path(file, 2)), "{later damage");
  ASSERT_TRUE(write_file_atomic(file, "{}"));
  EXPECT_EQ(contents_of(damaged_copy_path(file)), "{broken");  // the oldest stays first
  EXPECT_EQ(contents_of(damaged_copy_path(file, 2)), "{later damage");
  EXPECT_EQ(contents_of(file), "{}");

  EXPECT_TRUE(keep_damaged_copy(dir.path() / "gone.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "gone.json.damaged"));
  fs::create_directory(dir.path() / "folder.json");  // nothing to keep, nothing to save over
  EXPECT_TRUE(keep_damaged_copy(dir.path() / "folder.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "folder.json.damaged"));
}

// The copy may hold secrets: it is owner-only whatever the file's mode was,
// and the file keeps its own mode.
TEST(KeepDamagedCopy, TheCopyIsOwnerOnlyAndTheFileKeepsItsMode) {
  TempDir dir;
  const auto file = dir.path() / "strava-connection.json";
  ASSERT_TRUE(write_file_atomic(file, "{\"refresh_token\":"));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(keep_damaged_copy(file));
  EXPECT_EQ(fs::status(damaged_copy_path(file)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Past the last name no copy can be made: the file is then not saved over
// for the rest of the run, unless it is gone.
TEST(KeepDamagedCopy, AFileThatCannotBeKeptIsNotSavedOver) {
  TempDir dir;
  const auto file = dir.path() / "bluetooth-devices.json";
  for (unsigned number = 1; number <= max_damaged_copies; ++number) {
    ASSERT_TRUE(write_file_atomic(damaged_copy_path(file, number), "damage " + std::to_string(number)));
  }
  ASSERT_TRUE(write_file_atomic(file, "{\"trainer\":7}"));
  const auto kept = keep_damaged_copy(file);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find("every name"), std::string::npos) << kept.error().message();
  EXPECT_FALSE(fs::exists(damaged_copy_path(file, max_damaged_copies + 1)));

  set_aside_damaged_file(file, "not an object", "torvi::test", "Damaged test file");
  EXPECT_EQ(write_file_atomic(file, "{}").error(), damaged_file_not_kept());
  EXPECT_EQ(contents_of(file), "{\"trainer\":7}");
  ASSERT_TRUE(write_file_atomic(dir.path() / "other.json", "{}"));  // other files are saved as ever
  fs::remove(file);
  EXPECT_TRUE(write_file_atomic(file, "{}"));
}

// A damaged file that could not be kept is not deleted either, and the refusal
// tells the rider which file it is and what to do.
TEST(KeepDamagedCopy, AFileThatCannotBeKeptIsNotDeletedAndTheRefusalNamesIt) {
  TempDir dir;
  const auto file = dir.path() / "strava-uploads.json";
  for (unsigned number = 1; number <= max_damaged_copies; ++number) {
    ASSERT_TRUE(write_file_atomic(damaged_copy_path(file, number), "damage " + std::to_string(number)));
  }
  ASSERT_TRUE(write_file_atomic(file, "["));
  EXPECT_TRUE(remove_data_file(dir.path() / "absent.json"));
  set_aside_damaged_file(file, "not a list", "torvi::test", "Damaged test file");
  EXPECT_TRUE(is_held_damaged_file(file));
  EXPECT_EQ(remove_data_file(file).error(), damaged_file_not_kept());
  EXPECT_EQ(contents_of(file), "[");
  const std::string_view refusal = damaged_file_refusal(file);
  EXPECT_NE(refusal.find(file.string()), std::string_view::npos) << refusal;
  EXPECT_NE(refusal.find("移到别处"), std::string_view::npos) << refusal;
  fs::rename(file, dir.path() / "moved.json");  // what the rider is asked to do
  EXPECT_FALSE(is_held_damaged_file(file));
  EXPECT_TRUE(remove_data_file(dir.path() / "moved.json"));
}

// The program's own state files are never held: one that cannot be copied is
// moved aside whole, and when every name is taken it is removed.
TEST(SetAsideDamagedStateFile, AStateFileThatCannotBeCopiedIsMovedAsideOrRemoved) {
  enum class Damage { too_large, folder, small };
  struct Case {
    const char* name;
    Damage damage;
    bool names_taken;
  };
  const Case cases[] = {
      {"too large to copy", Damage::too_large, false},
      {"a folder in its place", Damage::folder, false},
      {"every name taken", Damage::small, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "pending-ride.json";
    if (c.names_taken) {
      for (unsigned number = 1; number <= max_damaged_copies; ++number) {
        ASSERT_TRUE(write_file_atomic(damaged_copy_path(file, number), "damage " + std::to_string(number)));
      }
    }
    if (c.damage == Damage::folder) {
      fs::create_directories(file / "inside");
    } else {
      put(file, "{", 0644);
      if (c.damage == Damage::too_large) fs::resize_file(file, max_damaged_copy_bytes + 1);
    }
    set_aside_damaged_state_file(file, "damaged", "torvi::test", "Damaged state file");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(is_held_damaged_file(file));
    switch (c.damage) {
      case Damage::too_large:
        EXPECT_EQ(fs::file_size(damaged_copy_path(file)), max_damaged_copy_bytes + 1);
        EXPECT_EQ(fs::status(damaged_copy_path(file)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        break;
      case Damage::folder:
        EXPECT_TRUE(fs::is_directory(damaged_copy_path(file) / "inside"));
        break;
      case Damage::small:
        EXPECT_EQ(contents_of(damaged_copy_path(file)), "damage 1");
        break;
    }
    ASSERT_TRUE(write_file_atomic(file, "{}"));
    EXPECT_EQ(contents_of(file), "{}");
  }
}

// A record that parses, or why it does not.
std::expected<int, std::string> parse_digit(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return text[0] - '0';
  return std::unexpected("not one digit");
}

TEST(LoadDataFile, MissingIsAbsentAndDamagedIsSetAside) {
  TempDir dir;
  const auto file = dir.path() / "digit.json";
  const auto load = [&] { return load_data_file(file, 4, parse_digit, "torvi::test", "Damaged digit file"); };
  const auto missing = load();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_FALSE(fs::exists(damaged_copy_path(file)));

  ASSERT_TRUE(write_file_atomic(file, "7"));
  const auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, 7);
  EXPECT_FALSE(fs::exists(damaged_copy_path(file)));

  struct Case {
    const char* content;
    const char* reason;
  };
  for (const Case& c : {Case{"x", "not one digit"}, Case{"12345", "File too large"}}) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(write_file_atomic(file, c.content));
    const auto damaged = load();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().reason, c.reason);
    EXPECT_TRUE(damaged.error().damaged);
    EXPECT_EQ(contents_of(file), c.content);  // left in place, a copy kept beside it
  }
  EXPECT_EQ(contents_of(damaged_copy_path(file)), "x");
  EXPECT_EQ(contents_of(damaged_copy_path(file, 2)), "12345");
}

// A file that cannot be read for now is no damage: nothing is kept aside or
// held, and the next read reads it.
TEST(LoadDataFile, AFileUnreadableForNowIsReadAgainAndNotHeld) {
  TempDir dir;
  const auto file = dir.path() / "digit.json";
  ASSERT_TRUE(write_file_atomic(file, "7"));
  const auto load = [&] { return load_data_file(file, 4, parse_digit, "torvi::test", "Damaged digit file"); };
  const auto unreadable = with_read_refused(file, load);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().damaged);
  EXPECT_EQ(unreadable.error().reason, std::error_code(EACCES, std::system_category()).message());
  EXPECT_FALSE(fs::exists(damaged_copy_path(file)));
  EXPECT_FALSE(is_held_damaged_file(file));
  const auto read_again = load();
  ASSERT_TRUE(read_again);
  EXPECT_EQ(*read_again, 7);
  EXPECT_TRUE(write_file_atomic(file, "8"));
}

// A file that could not be read is neither replaced nor deleted until it has
// been read, and the refusal names it; gone meanwhile, it may be written anew.
TEST(LoadDataFile, AFileThatCouldNotBeReadIsNotReplacedUnseen) {
  TempDir dir;
  const auto file = dir.path() / "digit.json";
  ASSERT_TRUE(write_file_atomic(file, "7"));
  const auto load = [&] { return load_data_file(file, 4, parse_digit, "torvi::test", "Damaged digit file"); };
  ASSERT_FALSE(with_read_refused(file, load));
  EXPECT_TRUE(is_unread_data_file(file));
  EXPECT_EQ(write_file_atomic(file, "8").error(), unread_file_not_replaced());
  EXPECT_EQ(remove_data_file(file).error(), unread_file_not_replaced());
  EXPECT_EQ(contents_of(file), "7");
  const auto refusal = replacement_refusal(file, unread_file_not_replaced());
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find(file.string()), std::string_view::npos) << *refusal;
  EXPECT_NE(refusal->find("没有读取权限"), std::string_view::npos) << *refusal;
  ASSERT_TRUE(load());
  EXPECT_TRUE(write_file_atomic(file, "8"));

  ASSERT_FALSE(with_read_refused(file, load));
  fs::remove(file);
  EXPECT_TRUE(write_file_atomic(file, "9"));
}

// The one rule of reading again a file that could not be read: a save, a
// command or the timer reads it at once, a view that a page polls once a
// period has passed since the last try; what the read gave comes back once
// the file could be read, or was found gone.
TEST(LoadDataFile, AFileThatCouldNotBeReadIsReadAgainWhenAskedOrDue) {
  TempDir dir;
  const auto file = dir.path() / "digit.json";
  ASSERT_TRUE(write_file_atomic(file, "7"));
  int reads = 0;
  const auto load = [&] {
    ++reads;
    return load_data_file(file, 4, parse_digit, "torvi::test", "Damaged digit file");
  };
  const auto failed_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(with_read_refused(file, load));
  const auto due = read_data_file_again(file, ReadAgain::when_due, load);
  if (std::chrono::steady_clock::now() - failed_at < read_again_period) {
    EXPECT_FALSE(due);
    EXPECT_EQ(reads, 1);
  }
  reads = 0;
  EXPECT_FALSE(with_read_refused(file, [&] { return read_data_file_again(file, ReadAgain::now, load); }));
  EXPECT_EQ(reads, 1);
  const auto read = read_data_file_again(file, ReadAgain::now, load);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, 7);
  EXPECT_FALSE(read_data_file_again(file, ReadAgain::now, load));  // nothing left to read again
  EXPECT_EQ(reads, 2);

  ASSERT_FALSE(with_read_refused(file, load));
  fs::remove(file);
  const auto gone = read_data_file_again(file, ReadAgain::now, load);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(**gone, std::nullopt);
  EXPECT_FALSE(is_unread_data_file(file));
}

// Whatever another program did to a file after it was read (a file renamed
// over it, one put where there was none, a removal, an edit in place that
// keeps its size within one tick of the clock), its owner reads it again
// before a save, and the writer refuses to replace it unseen meanwhile; a
// view leaves that to the timer. An untouched file, or the program's own
// write, is not read again.
TEST(LoadDataFile, AFileChangedOnDiskIsReadAgainAndNeverReplacedUnseen) {
  enum class Change { none, renamed_over, appeared, removed, edited_in_place };
  struct Case {
    const char* name;
    Change change;
    std::optional<int> holds;  // what it is read as after the change
  };
  const Case cases[] = {
      {"untouched", Change::none, 7},
      {"renamed over", Change::renamed_over, 8},
      {"appeared", Change::appeared, 8},
      {"removed", Change::removed, std::nullopt},
      {"edited in place", Change::edited_in_place, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "digit.json";
    if (c.change != Change::appeared) write_from_outside(file, "7");
    const auto load = [&] {
      return load_data_file(file, 4, parse_digit, "torvi::test", "Damaged digit file");
    };
    ASSERT_TRUE(load());
    switch (c.change) {
      case Change::none:
        break;
      case Change::renamed_over:
      case Change::appeared:
        write_from_outside(file, "8");
        break;
      case Change::removed:
        fs::remove(file);
        break;
      case Change::edited_in_place:
        write_from_outside(file, "8", OutsideWrite::in_place);
        break;
    }
    const bool changed = c.change != Change::none;
    EXPECT_FALSE(read_data_file_again(file, ReadAgain::when_due, load));
    if (changed) {
      EXPECT_EQ(write_file_atomic(file, "9").error(), file_changed_meanwhile());
    }
    const auto read = read_data_file_again(file, ReadAgain::now, load);
    ASSERT_EQ(read.has_value(), changed);
    if (changed) {
      ASSERT_TRUE(*read);
      EXPECT_EQ(**read, c.holds);
    }
    EXPECT_TRUE(write_file_atomic(file, "9"));
    EXPECT_FALSE(read_data_file_again(file, ReadAgain::now, load));
  }
}

// A save into a folder that cannot be written names the folder and why.
TEST(ReplacementRefusal, AFolderThatCannotBeWrittenIsNamed) {
  const fs::path file = fs::path("/data/torvi") / "profile.json";
  struct Case {
    std::errc error;
    const char* why;
  };
  for (const Case& c :
       {Case{std::errc::permission_denied, "没有写入权限"}, Case{std::errc::read_only_file_system, "只读"}}) {
    const auto refusal = unwritable_folder_refusal(file, std::make_error_code(c.error));
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("文件夹 /data/torvi 无法写入"), std::string_view::npos) << *refusal;
    EXPECT_NE(refusal->find(c.why), std::string_view::npos) << *refusal;
  }
  EXPECT_FALSE(unwritable_folder_refusal(file, std::make_error_code(std::errc::no_space_on_device)));
}

// Each refusal the rider can end tells the file, why and what to do; an
// error that the file's own state does not explain has no such sentence.
TEST(ReplacementRefusal, NamesTheFileWhyAndWhatToDo) {
  TempDir dir;
  const auto file = dir.path() / "profile.json";
  ASSERT_TRUE(write_file_atomic(file, "{}"));
  struct Case {
    const char* name;
    std::error_code error;
    std::optional<std::errc> read_error;  // the last read's, for a file that could not be read
    const char* why;
    const char* what;
  };
  const Case cases[] = {
      {"a damage not kept", damaged_file_not_kept(), std::nullopt, "已损坏", "移到别处"},
      {"a folder in its place", std::make_error_code(std::errc::is_a_directory), std::nullopt, "文件夹",
       "移到别处"},
      {"no permission to read", unread_file_not_replaced(), std::errc::permission_denied, "没有读取权限",
       "所有者"},
      {"a read error", unread_file_not_replaced(), std::errc::io_error, "读取出错", "磁盘"},
      {"changed on disk since it was read", file_changed_meanwhile(), std::nullopt, "更改过", "重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read_error) note_unreadable_data_file(file, std::make_error_code(*c.read_error), "torvi::test");
    const auto refusal = replacement_refusal(file, c.error);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find(file.string()), std::string_view::npos) << *refusal;
    EXPECT_NE(refusal->find(c.why), std::string_view::npos) << *refusal;
    EXPECT_NE(refusal->find(c.what), std::string_view::npos) << *refusal;
  }
  note_data_file_read(file);
  EXPECT_FALSE(replacement_refusal(file, std::make_error_code(std::errc::no_space_on_device)));
}

}  // namespace
}  // namespace torvi
