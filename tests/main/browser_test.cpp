// The browser's opener as `--open` starts it: the program serves before it
// and never waits for it, and gives it none of its descriptors.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/http_client/http_client.hpp"
#include "tests/support/close_range_refused.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_relay.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

namespace fs = std::filesystem;

const http_client::HttpClient browser_client({.use_system_proxy = false, .total_timeout = hang_limit});

// A stand-in `xdg-open`, found on the PATH as the real one is, from a script.
class FakeOpener {
 public:
  explicit FakeOpener(const std::string& script) {
    std::ofstream(path()) << "#!/bin/sh\n" << script;
    fs::permissions(path(), fs::perms::owner_all);
  }
  std::string path_variable() const { return "PATH=" + bin_.path().string() + ":/usr/bin:/bin"; }
  fs::path folder() const { return bin_.path(); }

 private:
  fs::path path() const { return bin_.path() / "xdg-open"; }
  TempDir bin_;
};

// A browser the opener runs in the foreground, as xdg-open does without a
// known desktop, which the test ends.
class LingeringBrowser {
 public:
  LingeringBrowser() : opener_("echo $$ > \"$(dirname \"$0\")/browser\"\nexec sleep 100000\n") {}
  ~LingeringBrowser() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  LingeringBrowser(const LingeringBrowser&) = delete;
  LingeringBrowser& operator=(const LingeringBrowser&) = delete;

  const FakeOpener& opener() const { return opener_; }

  // Once it runs: its process id.
  pid_t wait_until_running() {
    eventually([&] {
      pid_ = std::atoi(read_file(opener_.folder() / "browser").value_or("0").c_str());
      return pid_ > 0 && proc_line(pid_, "comm") == "sleep";
    });
    return pid_;
  }

 private:
  FakeOpener opener_;
  pid_t pid_ = -1;
};

std::set<std::string> descriptors_of(pid_t pid) {
  std::set<std::string> descriptors;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    descriptors.insert(fd.path().filename().string());
  return descriptors;
}

// The opener's browser lingers, in the foreground, after the program's end:
// the program answered meanwhile, ended on a signal as ever, and left the
// browser none of its descriptors, so the next start takes the port. That
// one's opener fails, which its log says. Also where the kernel refuses
// close_range.
TEST(Browser, AnOpenerThatLingersHoldsNeitherTheStartTheEndNorThePort) {
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
  };
  const Case cases[] = {
      {"close_range allowed", {}},
      {"close_range refused", close_range_refused("ENOSYS")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LingeringBrowser browser;
    std::uint16_t port = 0;
    {
      ServerProcess server(dir.path().string(), {"--open"}, {browser.opener().path_variable()},
                           torvi_binary(), c.launcher);
      ASSERT_NE(server.out().find("Local:"), std::string::npos) << server.err();
      port = server.port();
      const pid_t browser_pid = browser.wait_until_running();
      EXPECT_EQ(descriptors_of(browser_pid), (std::set<std::string>{"0", "1", "2"}));
      for (int i = 0; i < 3; ++i) {
        const auto reply = browser_client.send({.url = server.origin() + "/api/sensors"});
        ASSERT_TRUE(reply && reply->status == 200) << i;
      }
      server.signal(SIGTERM);
      EXPECT_EQ(server.wait_for_exit(exit_limit), 0) << server.err();
    }

    const FakeOpener failing("exit 3\n");
    ServerProcess next(dir.path().string(), {"--open", "--port", std::to_string(port)},
                       {failing.path_variable()}, torvi_binary(), c.launcher);
    EXPECT_EQ(next.out(), "Local:   http://127.0.0.1:" + std::to_string(port) + "/\n") << next.err();
    EXPECT_TRUE(eventually([&] {
      return next.err().find(
                 "Could not open the dashboard in the browser error=\"xdg-open exited with "
                 "status 3\"") != std::string::npos;
    })) << next.err();
  }
}

}  // namespace
}  // namespace torvi
