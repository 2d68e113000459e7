// Runs a piece of work while one file refuses to be read (EACCES): a read
// error that passes, unlike a damage. The refusal holds for root too: the
// calling thread gives up its power to override file permissions for the
// while. Only the file is touched, so the sanitizers' runtimes keep working.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

namespace torvi {

namespace read_refused_detail {

inline bool capabilities(__user_cap_data_struct (&data)[2], bool set) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

}  // namespace read_refused_detail

template <class Work>
auto with_read_refused(const std::filesystem::path& file, Work work) {
  namespace fs = std::filesystem;
  const fs::perms saved_mode = fs::status(file).permissions();
  fs::permissions(file, fs::perms::none);
  __user_cap_data_struct saved[2]{};
  const bool have_capabilities = read_refused_detail::capabilities(saved, false);
  if (have_capabilities) {
    __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      lowered[cap / 32].effective &= ~(1u << (cap % 32));
    }
    read_refused_detail::capabilities(lowered, true);
  }
  auto result = work();
  if (have_capabilities) read_refused_detail::capabilities(saved, true);
  fs::permissions(file, saved_mode);
  return result;
}

}  // namespace torvi
