// File calls under which the flush of a folder fails (EIO) and every other
// call is the system's: a save's rename is made, but not yet on the disk.
#pragma once

#include <sys/stat.h>

#include <cerrno>

#include "app/support/files.hpp"

namespace torvi {

inline const FileCalls& unflushable_folder_calls() {
  static const FileCalls calls = [] {
    FileCalls c = system_file_calls();
    c.full_sync = [](int fd) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EIO;
        return -1;
      }
      return system_file_calls().full_sync(fd);
    };
    return c;
  }();
  return calls;
}

}  // namespace torvi
