// A file system a test can freeze, to hold the program's disk work in the
// kernel as a stalled disk would.
#pragma once

#include <filesystem>
#include <fstream>

#include "tests/support/run_program.hpp"

namespace torvi {

// An ext4 file system of its own, loop-mounted, that the test freezes: a
// write to a file on it then waits in the kernel, uninterruptibly, until it
// thaws.
class FreezableFileSystem {
 public:
  explicit FreezableFileSystem(const std::filesystem::path& dir) : mount_(dir / "mount") {
    const std::filesystem::path image = dir / "file-system";
    std::filesystem::create_directories(mount_);
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 64 << 20);
    if (!std::filesystem::exists(fsfreeze) ||
        run_program("/usr/sbin/mkfs.ext4", {"-q", image.string()}).status != 0)
      return;
    mounted_ = run_program("/usr/bin/mount", {"-o", "loop", image.string(), mount_.string()}).status == 0;
  }
  ~FreezableFileSystem() {
    thaw();
    if (mounted_) run_program("/usr/bin/umount", {"-l", mount_.string()});
  }
  FreezableFileSystem(const FreezableFileSystem&) = delete;
  FreezableFileSystem& operator=(const FreezableFileSystem&) = delete;

  // Whether it can be frozen.
  bool mounted() const { return mounted_; }
  const std::filesystem::path& mount() const { return mount_; }
  bool freeze() {
    frozen_ = run_program(fsfreeze, {"-f", mount_.string()}).status == 0;
    return frozen_;
  }
  void thaw() {
    if (frozen_) run_program(fsfreeze, {"-u", mount_.string()});
    frozen_ = false;
  }

 private:
  static constexpr const char* fsfreeze = "/usr/sbin/fsfreeze";

  std::filesystem::path mount_;
  bool mounted_ = false;
  bool frozen_ = false;
};

}  // namespace torvi
