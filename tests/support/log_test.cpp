#include "app/support/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace torvi::log {
namespace {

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

// Standard error redirected to a pipe of the test's, read only when the test
// drains it; the test process's own standard error comes back at the end.
class StderrPipe {
 public:
  StderrPipe() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end_ = ends[0];
    write_end_ = ends[1];
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(write_end_, STDERR_FILENO);
  }
  ~StderrPipe() {
    ::dup2(saved_stderr_, STDERR_FILENO);
    for (const int fd : {saved_stderr_, read_end_, write_end_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Fills the pipe with 'x' through a file description of its own.
  void fill() const {
    const int filler =
        ::open(("/proc/self/fd/" + std::to_string(write_end_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, "x", 1) > 0) {
    }
    ::close(filler);
  }

  // What the pipe holds now, up to `limit` bytes.
  std::string drain(std::size_t limit = std::string::npos) const {
    std::string text;
    char piece[4096];
    while (text.size() < limit) {
      const ssize_t n = ::read(read_end_, piece, std::min(sizeof piece, limit - text.size()));
      if (n <= 0) break;
      text.append(piece, static_cast<std::size_t>(n));
    }
    return text;
  }

  void close_reader() {
    ::close(read_end_);
    read_end_ = -1;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  int saved_stderr_ = -1;
};

// Whether `log` returned on each of `threads` threads while nobody read the
// pipe. A log that waits is let go afterwards, so that the test still ends.
bool returns_while_unread(const StderrPipe& pipe, int threads, const std::function<void(int)>& log) {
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
    eventually([&] {
      pipe.drain();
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
  const StderrPipe pipe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level_text);
    install(*parse_filter("torvi::log_test=trace"), c.colour);
    write(c.level, test_target, "An event", {{"text", "a b"}, {"count", 3}});
    expect_line(pipe.drain(),
                " " + std::string(c.level_text) + " torvi::log_test: An event text=\"a b\" count=3\n");
  }
}

TEST(LogOutput, LinesNobodyReadsAreDroppedAndCountedOnceTheReaderIsBack) {
  const StderrPipe pipe;
  install(*parse_filter("torvi::log_test=info"), false);
  pipe.fill();
  constexpr int threads = 4;
  constexpr int lines = 50;
  ASSERT_TRUE(returns_while_unread(pipe, threads, [](int thread) {
    for (int line = 0; line < lines; ++line)
      TORVI_LOG(info, test_target, "Written while nobody reads", {"thread", thread}, {"line", line});
  }));
  EXPECT_EQ(pipe.drain().find_first_not_of('x'), std::string::npos);

  TORVI_LOG(warn, test_target, "Written once the reader is back");
  const std::string back = pipe.drain();
  const std::size_t note_end = back.find('\n') + 1;
  expect_line(std::string_view(back).substr(0, note_end),
              "  WARN torvi: 200 log lines were dropped while standard error was not read\n");
  expect_line(std::string_view(back).substr(note_end),
              "  WARN torvi::log_test: Written once the reader is back\n");

  TORVI_LOG(info, test_target, "Nothing dropped since");
  expect_line(pipe.drain(), "  INFO torvi::log_test: Nothing dropped since\n");
}

// A line longer than the room a pipe has is written as far as it goes
// without waiting; the next line then starts on a line of its own.
TEST(LogOutput, ALineCutShortEndsBeforeTheNextLine) {
  const StderrPipe pipe;
  install(*parse_filter("torvi::log_test=info"), false);
  pipe.fill();
  ASSERT_EQ(pipe.drain(4096), std::string(4096, 'x'));  // one page of room
  const std::string long_text(6000, 'y');
  ASSERT_TRUE(returns_while_unread(pipe, 1, [&](int) {
    TORVI_LOG(info, test_target, "A long line", {"text", long_text});
  }));
  const std::string cut = pipe.drain();
  EXPECT_NE(cut.find("torvi::log_test: A long line text=\"yyy"), std::string::npos);
  EXPECT_EQ(cut.back(), 'y');

  TORVI_LOG(info, test_target, "The next line");
  const std::string next = pipe.drain();
  ASSERT_TRUE(next.starts_with('\n')) << next;
  const std::size_t note_end = next.find('\n', 1) + 1;
  expect_line(std::string_view(next).substr(1, note_end - 1),
              "  WARN torvi: 1 log line was dropped while standard error was not read\n");
  expect_line(std::string_view(next).substr(note_end), "  INFO torvi::log_test: The next line\n");
}

// `torvi 2>&1 | head`: once the reader has gone, lines are dropped and the
// process goes on.
TEST(LogOutput, LinesAfterTheReaderHasGoneAreDroppedQuietly) {
  StderrPipe pipe;
  install(*parse_filter("torvi::log_test=info"), false);
  pipe.close_reader();
  TORVI_LOG(error, test_target, "Nobody will read this");
  write_without_waiting(Level::error, test_target, "Nor this");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace torvi::log
