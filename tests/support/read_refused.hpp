// Runs a piece of work while one file refuses to be read (EACCES): a read
// error that passes, unlike a damage. The refusal holds for root too: the
// calling thread gives up its power to override file permissions for the
// while. Only the file is touched, so the sanitizers' runtimes keep working.
// The same for a program the test starts: `without_permission_override`.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace torvi {

namespace read_refused_detail {

inline bool capabilities(__user_cap_data_struct (&data)[2], bool set) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

// Refuses the file's reads while it lives; gives back its mode and the
// thread's capabilities however the work ends.
class Refusal {
 public:
  explicit Refusal(const std::filesystem::path& file)
      : file_(file), saved_mode_(std::filesystem::status(file).permissions()) {
    std::filesystem::permissions(file_, std::filesystem::perms::none);
    have_capabilities_ = capabilities(saved_, false);
    if (!have_capabilities_) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      lowered[cap / 32].effective &= ~(1u << (cap % 32));
    }
    capabilities(lowered, true);
  }
  ~Refusal() {
    if (have_capabilities_) capabilities(saved_, true);
    std::error_code ignored;
    std::filesystem::permissions(file_, saved_mode_, ignored);
  }
  Refusal(const Refusal&) = delete;
  Refusal& operator=(const Refusal&) = delete;

 private:
  std::filesystem::path file_;
  std::filesystem::perms saved_mode_;
  __user_cap_data_struct saved_[2]{};
  bool have_capabilities_ = false;
};

}  // namespace read_refused_detail

template <class Work>
auto with_read_refused(const std::filesystem::path& file, Work work) {
  const read_refused_detail::Refusal refusal(file);
  return work();
}

// A ServerProcess launcher under which the program is refused the files the
// test makes unreadable (`perms::none`), even when the test runs as root: it
// starts without the power to override file permissions. None is needed for
// any other user.
inline std::vector<std::string> without_permission_override() {
  if (::geteuid() != 0) return {};
  return {"setpriv",
          "--bounding-set",
          "-dac_override,-dac_read_search",
          "--inh-caps",
          "-dac_override,-dac_read_search",
          "--"};
}

}  // namespace torvi
