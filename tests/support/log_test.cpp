#include "app/support/log.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/log_relay.hpp"

namespace torvi::log {
namespace {

using namespace std::chrono_literals;

TEST(LogFilter, DefaultDirectiveLetsProgramInfoAndOthersWarnThrough) {
  const Filter filter = filter_from_variable(nullptr);
  EXPECT_TRUE(filter.enabled(Level::info, "torvi"));
  EXPECT_TRUE(filter.enabled(Level::info, "torvi::app::network"));
  EXPECT_FALSE(filter.enabled(Level::debug, "torvi::main"));
  EXPECT_FALSE(filter.enabled(Level::info, "hyper"));
  EXPECT_TRUE(filter.enabled(Level::warn, "hyper"));
  EXPECT_FALSE(filter.enabled(Level::info, "torvix"));  // not below "torvi"
}

TEST(LogFilter, VariableValues) {
  struct Case {
    const char* name;
    const char* value;
    Level level;
    const char* target;
    bool expected;
  };
  const Case cases[] = {
      {"empty silences errors", "", Level::error, "torvi", false},
      {"debug reaches every target", "debug", Level::debug, "other", true},
      {"one invalid item falls back to the default", "debug,torvi=loud", Level::debug, "other", false},
      {"default after invalid still has torvi info", "debug,=info", Level::info, "torvi::fan", true},
      {"more specific target wins", "torvi=debug,torvi::fan=error", Level::warn, "torvi::fan", false},
      {"less specific still applies elsewhere", "torvi=debug,torvi::fan=error", Level::debug, "torvi::app",
       true},
      {"bare target means every level", "torvi::recorder", Level::trace, "torvi::recorder", true},
      {"off switches a target off", "info,torvi=off", Level::error, "torvi", false},
      {"level names ignore case", "WARN", Level::warn, "x", true},
      {"empty items are skipped", ",,info,", Level::info, "x", true},
      {"not UTF-8 falls back", "\xFF", Level::info, "torvi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_from_variable(c.value).enabled(c.level, c.target), c.expected);
  }
}

constexpr std::string_view test_target = "torvi::log_test";

// Standard error as the output finds it: a pipe of the test's, read only when
// the test drains it. The output is started on it with a queue of one page,
// so a test fills it with a few lines; the test process's own standard error
// comes back at the end, and the relay ends once it has nothing more to copy.
class RelayedStderr {
 public:
  RelayedStderr() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end_ = ends[0];
    write_end_ = ends[1];
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(write_end_, STDERR_FILENO);
    EXPECT_TRUE(start_output(4096).has_value());
    // Named, and waiting for lines, once it has set itself up.
    EXPECT_TRUE(eventually(
        [&] {
          relay_ = find_log_relay(::getpid()).value_or(-1);
          return relay_ > 0 && log_relay_caught_up(relay_);
        },
        5ms));
  }
  ~RelayedStderr() {
    if (relay_ > 0) ::kill(relay_, SIGCONT);
    ::dup2(saved_stderr_, STDERR_FILENO);
    for (const int fd : {saved_stderr_, read_end_, write_end_}) {
      if (fd >= 0) ::close(fd);
    }
    if (relay_ > 0) ::waitpid(relay_, nullptr, 0);
  }
  RelayedStderr(const RelayedStderr&) = delete;
  RelayedStderr& operator=(const RelayedStderr&) = delete;

  pid_t relay() const { return relay_; }

  // Holds the relay where it is, as a standard error that blocks would: the
  // queue is then all there is between the program and its standard error.
  void hold_relay() const {
    ::kill(relay_, SIGSTOP);
    EXPECT_TRUE(eventually([&] { return proc_line(relay_, "stat").find(") T ") != std::string::npos; }, 5ms));
  }
  void release_relay() const { ::kill(relay_, SIGCONT); }

  // Fills the pipe the relay writes to through a file description of the
  // test's own, so that the relay's writes to it still block.
  void fill_destination() const {
    const int filler =
        ::open(("/proc/self/fd/" + std::to_string(write_end_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    while (::write(filler, "x", 1) > 0) {
    }
    ::close(filler);
  }

  // Fills the queue with 'x' (the relay held).
  static void fill_queue() {
    const std::string block(4096, 'x');
    while (::write(STDERR_FILENO, block.data(), block.size()) > 0) {
    }
    while (::write(STDERR_FILENO, "x", 1) > 0) {
    }
  }

  // The bytes in the queue.
  static int queued_bytes() {
    int bytes = -1;
    ::ioctl(STDERR_FILENO, FIONREAD, &bytes);
    return bytes;
  }

  // What the pipe holds now.
  std::string drain() const {
    std::string text;
    char piece[4096];
    for (ssize_t n; (n = ::read(read_end_, piece, sizeof piece)) > 0;)
      text.append(piece, static_cast<std::size_t>(n));
    return text;
  }

  // What the pipe has taken, read until it holds `text` and a line end after it.
  std::string read_through(std::string_view text) const {
    std::string read;
    EXPECT_TRUE(eventually(
        [&] {
          read += drain();
          const std::size_t at = read.find(text);
          return at != std::string::npos && read.find('\n', at) != std::string::npos;
        },
        5ms))
        << read;
    return read;
  }

  void close_reader() {
    ::close(read_end_);
    read_end_ = -1;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  int saved_stderr_ = -1;
  pid_t relay_ = -1;
};

// Whether `log` returned on each of `threads` threads while nothing took the
// queue's lines. A log that waits is let go afterwards, so that the test
// still ends.
bool returns_while_held(const RelayedStderr& stderr_pipe, int threads, const std::function<void(int)>& log) {
  std::atomic<int> finished = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      log(t);
      ++finished;
    });
  }
  const bool returned = eventually([&] { return finished.load() == threads; });
  if (!returned) {
    stderr_pipe.release_relay();
    eventually([&] {
      stderr_pipe.drain();
      return finished.load() == threads;
    });
  }
  for (auto& writer : writers) writer.join();
  return returned;
}

// The time stamp every line starts with, and what follows it.
void expect_line(std::string_view line, std::string_view after_time) {
  static const std::regex time_stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  constexpr std::size_t time_size = 27;
  EXPECT_TRUE(std::regex_match(std::string(line.substr(0, time_size)), time_stamp)) << line;
  EXPECT_EQ(line.substr(std::min(line.size(), time_size)), after_time);
}

TEST(LogOutput, LinesReadAsBeforeWithAndWithoutColour) {
  struct Case {
    bool colour;
    Level level;
    std::string_view level_text;
  };
  const Case cases[] = {
      {false, Level::info, " INFO"},
      {false, Level::error, "ERROR"},
      {true, Level::trace, "\033[37mTRACE\033[m"},
      {true, Level::debug, "\033[36mDEBUG\033[m"},
      {true, Level::info, "\033[32m INFO\033[m"},
      {true, Level::warn, "\033[33m\033[1m WARN\033[m"},
      {true, Level::error, "\033[31m\033[1mERROR\033[m"},
  };
  const RelayedStderr stderr_pipe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level_text);
    install(*parse_filter("torvi::log_test=trace"), c.colour);
    write(c.level, test_target, "An event", {{"text", "a b"}, {"count", 3}});
    expect_line(stderr_pipe.read_through("An event"),
                " " + std::string(c.level_text) + " torvi::log_test: An event text=\"a b\" count=3\n");
  }
}

TEST(LogOutput, LinesThatFindTheQueueFullAreDroppedAndCountedOnceItHasRoom) {
  const RelayedStderr stderr_pipe;
  install(*parse_filter("torvi::log_test=info"), false);
  stderr_pipe.hold_relay();
  RelayedStderr::fill_queue();
  constexpr int threads = 4;
  constexpr int lines = 50;
  ASSERT_TRUE(returns_while_held(stderr_pipe, threads, [](int thread) {
    for (int line = 0; line < lines; ++line)
      TORVI_LOG(info, test_target, "Written while the queue is full", {"thread", thread}, {"line", line});
  }));
  write_without_waiting(Level::error, test_target, "Nor this one");

  stderr_pipe.release_relay();
  std::string read;
  ASSERT_TRUE(eventually([&] {
    read += stderr_pipe.drain();
    return RelayedStderr::queued_bytes() == 0;
  }));
  TORVI_LOG(warn, test_target, "Written once the queue has room");
  read += stderr_pipe.read_through("Written once the queue has room");
  const std::size_t filler_end = read.find_first_not_of('x');
  ASSERT_NE(filler_end, std::string::npos);
  const std::string_view back = std::string_view(read).substr(filler_end);
  const std::size_t note_end = back.find('\n') + 1;
  expect_line(back.substr(0, note_end),
              "  WARN torvi: 200 log lines were dropped while standard error was not read\n");
  expect_line(back.substr(note_end), "  WARN torvi::log_test: Written once the queue has room\n");

  TORVI_LOG(info, test_target, "Nothing dropped since");
  expect_line(stderr_pipe.read_through("Nothing dropped since"),
              "  INFO torvi::log_test: Nothing dropped since\n");
}

// A line longer than the room the queue has goes in as far as it fits; the
// next line then starts on a line of its own.
TEST(LogOutput, ALineCutShortEndsBeforeTheNextLine) {
  const RelayedStderr stderr_pipe;
  install(*parse_filter("torvi::log_test=info"), false);
  stderr_pipe.hold_relay();
  const std::string long_text(6000, 'y');
  ASSERT_TRUE(returns_while_held(stderr_pipe, 1, [&](int) {
    TORVI_LOG(info, test_target, "A long line", {"text", long_text});
  }));
  EXPECT_EQ(RelayedStderr::queued_bytes(), 4096);
  stderr_pipe.release_relay();
  std::string cut;
  ASSERT_TRUE(eventually([&] {
    cut += stderr_pipe.drain();
    return cut.size() == 4096;
  }));
  EXPECT_NE(cut.find("torvi::log_test: A long line text=\"yyy"), std::string::npos);
  EXPECT_EQ(cut.back(), 'y');

  TORVI_LOG(info, test_target, "The next line");
  const std::string next = stderr_pipe.read_through("The next line");
  ASSERT_TRUE(next.starts_with('\n')) << next;
  const std::size_t note_end = next.find('\n', 1) + 1;
  expect_line(std::string_view(next).substr(1, note_end - 1),
              "  WARN torvi: 1 log line was dropped while standard error was not read\n");
  expect_line(std::string_view(next).substr(note_end), "  INFO torvi::log_test: The next line\n");
}

// The relay outlives the signals that end the program (a Ctrl-C reaches the
// whole process group) and holds none of the program's descriptors; the
// program's ordinary end has the last lines out before it goes on.
TEST(LogOutput, TheRelayCopiesEveryLineToTheEndAndHoldsNothingElse) {
  const int held_by_program = ::open("/dev/null", O_RDONLY);  // inherited by a child, unless closed
  const RelayedStderr stderr_pipe;
  install(*parse_filter("torvi::log_test=info"), false);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::kill(stderr_pipe.relay(), signal_number);
  TORVI_LOG(info, test_target, "After the signals");
  stderr_pipe.read_through("After the signals");
  std::vector<std::string> descriptors;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(stderr_pipe.relay()) + "/fd"))
    descriptors.push_back(fd.path().filename().string());
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(stderr_pipe.relay()) + "/cwd"), "/");
  ::close(held_by_program);

  TORVI_LOG(info, test_target, "The last line");
  finish_output(hang_limit);
  EXPECT_NE(stderr_pipe.drain().find("The last line\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return process_ended(stderr_pipe.relay()); }));
  TORVI_LOG(info, test_target, "After the end");
  write_without_waiting(Level::error, test_target, "Nor this");
  EXPECT_EQ(stderr_pipe.drain(), "");
}

// An end whose relay cannot write (standard error stuck: nobody reads it)
// waits only for its limit, and leaves the relay to write the last lines
// once it can. A relay that is stopped never would: the end kills it, so
// that whoever reads standard error is not kept waiting for ever.
TEST(LogOutput, TheEndWaitsForTheRelayOnlyUpToItsLimit) {
  {
    const RelayedStderr stderr_pipe;
    install(*parse_filter("torvi::log_test=info"), false);
    stderr_pipe.fill_destination();
    TORVI_LOG(info, test_target, "Held");
    finish_output(10ms);
    EXPECT_FALSE(process_ended(stderr_pipe.relay()));
    EXPECT_NE(stderr_pipe.read_through("Held").find("Held"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return process_ended(stderr_pipe.relay()); }));
  }
  const RelayedStderr stderr_pipe;
  install(*parse_filter("torvi::log_test=info"), false);
  stderr_pipe.hold_relay();
  TORVI_LOG(info, test_target, "Never written");
  finish_output(10ms);
  EXPECT_TRUE(eventually([&] { return process_ended(stderr_pipe.relay()); }));
  EXPECT_EQ(stderr_pipe.drain(), "");
}

// A relay killed while the program runs is reaped at once; the lines and the
// text written after it go nowhere, and never end the program by SIGPIPE.
TEST(LogOutput, AKilledRelayIsReapedAndWhatFollowsIsDropped) {
  const RelayedStderr stderr_pipe;
  install(*parse_filter("torvi::log_test=info"), false);
  ::kill(stderr_pipe.relay(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !is_child(::getpid(), stderr_pipe.relay()); }, 5ms));
  TORVI_LOG(error, test_target, "Nobody will read this");
  write_without_waiting(Level::error, test_target, "Nor this");
  write_text("Nor these last words\n");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_EQ(stderr_pipe.drain(), "");
}

// `torvi 2>&1 | head`: once the reader has gone, the relay drops every line
// and stays until the program is gone; the program goes on.
TEST(LogOutput, LinesAfterTheReaderHasGoneAreDroppedQuietly) {
  RelayedStderr stderr_pipe;
  install(*parse_filter("torvi::log_test=info"), false);
  stderr_pipe.close_reader();
  TORVI_LOG(error, test_target, "Nobody will read this");
  write_without_waiting(Level::error, test_target, "Nor this");
  EXPECT_TRUE(eventually([&] { return log_relay_caught_up(stderr_pipe.relay()); }, 5ms));
  EXPECT_FALSE(process_ended(stderr_pipe.relay()));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace torvi::log
