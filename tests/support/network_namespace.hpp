// Moves the calling thread into a network namespace of its own, with only a
// loopback interface, so that whatever it starts from then on (threads, child
// processes) can neither reach nor broadcast on this machine's interfaces.
// As root the thread goes back to its namespace when the object goes; without
// root an unprivileged user namespace is tried, which only a single-threaded
// process may enter and which cannot be left again.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace torvi {

class PrivateNetwork {
 public:
  PrivateNetwork() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
      ok_ = loopback_up();
      return;
    }
    ::close(original_);
    original_ = -1;
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    ok_ = ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 &&
          write_text("/proc/self/uid_map", uid + " " + uid + " 1\n") &&
          write_text("/proc/self/setgroups", "deny") &&
          write_text("/proc/self/gid_map", gid + " " + gid + " 1\n") && loopback_up();
  }
  ~PrivateNetwork() {
    if (original_ < 0) return;
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool ok() const { return ok_; }

 private:
  static bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  }
  static bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
  }

  int original_ = -1;
  bool ok_ = false;
};

}  // namespace torvi
