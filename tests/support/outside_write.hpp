// Changes a data file as another program would (a restore, a sync tool, an
// editor), without the program's own writer: a write through it, in the
// test's process, would count as the program's and be taken as read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace torvi {

enum class OutsideWrite {
  renamed_over,  // a new file renamed over it, as a restore or a sync tool does
  in_place,      // truncated and written in place, as some editors do
};

inline void write_from_outside(const std::filesystem::path& file, std::string_view text,
                               OutsideWrite how = OutsideWrite::renamed_over) {
  const std::filesystem::path written =
      how == OutsideWrite::in_place ? file : std::filesystem::path(file.string() + ".outside");
  const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << written;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << written;
  ::close(fd);
  if (how == OutsideWrite::renamed_over) {
    ASSERT_EQ(::rename(written.c_str(), file.c_str()), 0) << file;
  }
}

}  // namespace torvi
