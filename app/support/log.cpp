#include "app/support/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "app/support/ascii.hpp"
#include "app/support/utf8.hpp"

namespace torvi::log {
namespace {

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii_lowercase(text);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool is_target_text(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

bool target_matches(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      break;
  }
  return spdlog::level::off;
}

// Our own upper-case level names, where spdlog would write its own.
std::string_view level_label(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_label(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Set once start_output has made standard error the log's queue, a pipe of
// the program's own whose writes never wait.
std::atomic<bool> output_started = false;
// Becomes readable (at its end) once the relay has written all it was given.
std::atomic<int> relay_done = -1;

// The one write(2) of a line to standard error: the bytes taken, or -1 with
// errno. A pipe whose reader has gone fails with EPIPE instead of ending the
// process by SIGPIPE: the signal is held back for the write and taken if the
// write raised it. No lock, no heap.
ssize_t write_once(std::string_view bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
  const int error = errno;
  if (written < 0 && error == EPIPE) {
    const timespec at_once{};
    while (::sigtimedwait(&pipe_signal, nullptr, &at_once) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

// All of `bytes` to `fd`, waiting as long as it takes: false once `fd` fails.
bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written > 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A destination some other program made non-blocking.
      pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&writable, 1, -1);
    } else if (written == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The relay while it is stopped (SIGSTOP, job control): it then writes
// nothing, however long the program waits. 0 otherwise.
std::atomic<pid_t> stopped_relay = 0;
// The relay until it is reaped: while this names it, its pid is not free
// for another process.
std::atomic<pid_t> relay_process = 0;
static_assert(std::atomic<pid_t>::is_always_lock_free);

// The relay's parent for its whole life: notes when it stops and goes on, and
// reaps it once it has ended, killed or done, so that it never lingers as a
// zombie of the running program. Each change is noted before it is taken,
// so that the end finds a stop either still reported or noted.
void watch_relay(pid_t relay) {
  const auto forget = [relay](std::atomic<pid_t>& noted) {
    pid_t expected = relay;
    noted.compare_exchange_strong(expected, 0);
  };
  for (;;) {
    siginfo_t change{};
    if (::waitid(P_PID, static_cast<id_t>(relay), &change, WEXITED | WSTOPPED | WCONTINUED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;  // reaped by someone else (a test)
    }
    const bool ended = change.si_code != CLD_STOPPED && change.si_code != CLD_CONTINUED;
    if (change.si_code == CLD_STOPPED) stopped_relay.store(relay);
    if (ended) break;
    // Takes the change looked at, or a later one, which is then the state;
    // never the end, which is reaped only once forgotten.
    siginfo_t taken{};
    if (::waitid(P_PID, static_cast<id_t>(relay), &taken, WSTOPPED | WCONTINUED | WNOHANG) != 0) continue;
    if (taken.si_code == CLD_STOPPED) stopped_relay.store(relay);
    if (taken.si_code == CLD_CONTINUED) forget(stopped_relay);
  }
  forget(stopped_relay);
  forget(relay_process);
  ::waitpid(relay, nullptr, WNOHANG);
}

// The most descriptors the last close loop tries: the kernel's default
// ceiling (fs.nr_open) for a limit that says "unlimited".
constexpr rlim_t close_loop_ceiling = rlim_t{1} << 20;

// Closes every descriptor from `first` up, in a child forked from a process
// with threads: plain system calls only. close_range where the kernel allows
// it; where it is refused (kernels before 5.9, a container's seccomp
// profile), each descriptor /proc lists; without /proc, every number below
// the descriptor limit.
void close_descriptors_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing >= 0) {
    // A listing read while its entries close may skip some: it is read
    // again until a whole pass finds none to close.
    for (bool closed_any = true; closed_any;) {
      closed_any = false;
      ::lseek(listing, 0, SEEK_SET);
      alignas(dirent64) std::array<char, 4096> entries;
      for (ssize_t size; (size = ::getdents64(listing, entries.data(), entries.size())) > 0;) {
        for (ssize_t at = 0; at < size;) {
          const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + at);
          at += entry->d_reclen;
          int fd = 0;
          const char* digit = entry->d_name;
          for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
          if (*digit != '\0' || digit == entry->d_name || fd < first || fd == listing) continue;
          ::close(fd);
          closed_any = true;
        }
      }
    }
    ::close(listing);
    return;
  }
  rlimit limit{};
  const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min(limit.rlim_cur, close_loop_ceiling)
                                                             : close_loop_ceiling;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) ::close(static_cast<int>(fd));
}

// What the relay outlives: the signals that end the program (a Ctrl-C reaches
// the whole process group, a closed terminal hangs it up), and a reader that
// has gone.
constexpr std::array relay_ignored_signals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The relay's whole life, in a child that holds the queue's read end as fd 0,
// the done pipe's write end as fd 1 and the destination as fd 2. A child
// forked from a process with threads may only make calls that are safe in a
// signal handler: these are all plain system calls.
[[noreturn]] void relay_log(const sigset_t& ignored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int signal_number : relay_ignored_signals) ::sigaction(signal_number, &ignore, nullptr);
  ::sigprocmask(SIG_UNBLOCK, &ignored, nullptr);
  ::prctl(PR_SET_NAME, "torvi-log");
  // Not to keep the program's working folder busy while it waits.
  [[maybe_unused]] const int moved = ::chdir("/");
  std::array<char, 4096> bytes;
  bool destination_failed = false;
  for (;;) {
    const ssize_t taken = ::read(STDIN_FILENO, bytes.data(), bytes.size());
    if (taken < 0 && errno == EINTR) continue;
    if (taken <= 0) break;
    // Once it has failed, the rest is read and dropped: the relay stays
    // until the program is gone, not a dead child of a running program.
    if (!destination_failed)
      destination_failed = !write_all(STDERR_FILENO, bytes.data(), static_cast<std::size_t>(taken));
  }
  ::_exit(0);
}

// The escape sequences spdlog's ANSI colour sink writes, so that a coloured
// log reads as it always has.
constexpr std::string_view colour_reset = "\033[m";
std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\033[37m";
    case spdlog::level::debug:
      return "\033[36m";
    case spdlog::level::info:
      return "\033[32m";
    case spdlog::level::warn:
      return "\033[33m\033[1m";
    case spdlog::level::err:
      return "\033[31m\033[1m";
    case spdlog::level::critical:
      return "\033[1m\033[41m";
    default:
      return colour_reset;
  }
}

void append_bytes(spdlog::memory_buf_t& bytes, std::string_view text) {
  bytes.append(text.data(), text.data() + text.size());
}

// The log's output. Each line goes into the queue in one write that never
// waits: a line that finds it full is dropped and counted, and the next line
// that gets through comes after one that says how many were lost. A line cut
// short (longer than the room the queue has) is finished if the rest goes
// without waiting, else left cut and counted, and the next write starts on a
// line of its own.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StderrSink() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    formatter_ = std::move(formatter);
  }

  void set_colour(bool colour) {
    const std::lock_guard lock(mutex_);
    colour_ = colour;
  }

  // A new queue holds nothing yet: nothing dropped, no line cut short.
  void begin_queue() {
    const std::lock_guard lock(mutex_);
    dropped_lines_ = 0;
    line_cut_ = false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t bytes;
    if (line_cut_) append_bytes(bytes, colour_ ? "\033[m\n" : "\n");
    if (dropped_lines_ > 0) {
      const std::string note =
          dropped_lines_ == 1
              ? std::string("torvi: 1 log line was dropped while standard error was not read")
              : fmt::format("torvi: {} log lines were dropped while standard error was not read",
                            dropped_lines_);
      append_line(spdlog::details::log_msg(msg.time, {}, msg.logger_name, spdlog::level::warn, note), bytes);
    }
    const std::size_t notes_end = bytes.size();
    append_line(msg, bytes);

    std::size_t written = 0;
    int error = 0;
    while (written < bytes.size()) {
      const ssize_t taken = write_once(std::string_view(bytes.data() + written, bytes.size() - written));
      if (taken > 0) {
        written += static_cast<std::size_t>(taken);
      } else if (taken == 0 || errno != EINTR) {
        error = taken < 0 ? errno : 0;
        break;
      }
    }
    if (written == bytes.size()) {
      dropped_lines_ = 0;
      line_cut_ = false;
    } else if (written > 0) {
      line_cut_ = true;
      dropped_lines_ = written >= notes_end ? 1 : dropped_lines_ + 1;
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
      ++dropped_lines_;
    }
    // Otherwise the reader has gone (EPIPE) or standard error fails: no one
    // would ever read the count.
  }

  void flush_() override {}

 private:
  void append_line(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& bytes) {
    msg.color_range_start = 0;
    msg.color_range_end = 0;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string_view line(formatted.data(), formatted.size());
    if (!colour_ || msg.color_range_end <= msg.color_range_start) {
      append_bytes(bytes, line);
      return;
    }
    append_bytes(bytes, line.substr(0, msg.color_range_start));
    append_bytes(bytes, level_colour(msg.level));
    append_bytes(bytes, line.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
    append_bytes(bytes, colour_reset);
    append_bytes(bytes, line.substr(msg.color_range_end));
  }

  bool colour_ = false;
  std::size_t dropped_lines_ = 0;
  bool line_cut_ = false;  // the last write ended inside a line
};

// One for the process: what it counts and the files it prepared are
// standard error's, whatever the filter.
const std::shared_ptr<StderrSink>& stderr_sink() {
  static const auto* const sink = new std::shared_ptr<StderrSink>(std::make_shared<StderrSink>());
  return *sink;
}

struct Output {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

// Set by install(); read by every event.
std::atomic<const Output*> output{nullptr};
std::mutex replaced_outputs_mutex;
// Never destroyed, like the outputs it holds.
auto* const replaced_outputs = new std::vector<const Output*>;

// One line in a buffer of its own: what does not fit is cut, the newline kept.
class FixedLine {
 public:
  template <typename... T>
  void append(fmt::format_string<T...> format, T&&... args) {
    const std::size_t room = bytes_.size() - 1 - size_;
    const auto written = fmt::format_to_n(bytes_.data() + size_, room, format, std::forward<T>(args)...);
    size_ += std::min(written.size, room);
  }
  std::string_view finish() {
    bytes_[size_] = '\n';
    return {bytes_.data(), size_ + 1};
  }

 private:
  std::array<char, 1024> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target_matches(d.target, target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && best->level != Level::off && level >= best->level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.directives.push_back({"", *level});
      } else if (is_target_text(item)) {
        filter.directives.push_back({std::string(item), Level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const auto target = item.substr(0, equals);
    const auto level = parse_level(item.substr(equals + 1));
    if (!is_target_text(target) || !level) return std::nullopt;
    filter.directives.push_back({std::string(target), *level});
  }
  return filter;
}

Filter filter_from_variable(const char* value) {
  if (value != nullptr && is_valid_utf8(value)) {
    if (auto filter = parse_filter(value)) return *filter;
  }
  return *parse_filter(default_directive);
}

std::expected<void, std::string> start_output(std::size_t queue_bytes) {
  const auto failed = [](const char* what) {
    return std::unexpected(fmt::format("log relay: {}: {}", what, std::strerror(errno)));
  };
  // Descriptors 0 to 2 open, so that neither these pipes nor a file the
  // program opens later takes the place of a standard stream.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) < 0) return failed("/dev/null");
  }
  int queue[2] = {-1, -1};
  int done[2] = {-1, -1};
  if (::pipe2(queue, O_CLOEXEC) != 0) return failed("pipe");
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ::close(queue[0]);
    ::close(queue[1]);
    return failed("pipe");
  }
  // The relay ignores these from its first instant: they stay held back
  // until it does, and only here.
  sigset_t relay_ignores;
  sigemptyset(&relay_ignores);
  for (const int signal_number : relay_ignored_signals) sigaddset(&relay_ignores, signal_number);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &relay_ignores, &previous);
  const pid_t relay = ::fork();
  if (relay == 0) {
    // Standard error stays where it is; the pipes' ends (above 2, as fds
    // 0 to 2 are open) take 0 and 1, and nothing else of the program's stays.
    ::dup2(queue[0], STDIN_FILENO);
    ::dup2(done[1], STDOUT_FILENO);
    // Closed by name, whatever the close of the rest manages: the queue's
    // write end, held here, would keep the relay waiting for more for ever,
    // and whoever reads standard error waiting for the relay.
    for (const int fd : {queue[0], queue[1], done[0], done[1], relay_done.load()}) {
      if (fd > STDERR_FILENO) ::close(fd);
    }
    close_descriptors_from(STDERR_FILENO + 1);
    relay_log(relay_ignores);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(queue[0]);
  ::close(done[1]);
  if (relay < 0) {
    ::close(queue[1]);
    ::close(done[0]);
    return failed("fork");
  }
  relay_process.store(relay);
  // Without its thread the relay is still reaped by whoever outlives the
  // program; only a relay that ends early would wait as a zombie meanwhile.
  try {
    std::thread([relay] {
      pthread_setname_np(pthread_self(), "torvi-log-wait");
      watch_relay(relay);
    }).detach();
  } catch (const std::system_error&) {
  }
  // Only the program writes this pipe, so making it non-blocking changes no
  // one else's file. A smaller queue than asked (the user's pipes take too
  // much room already) still holds lines.
  ::fcntl(queue[1], F_SETPIPE_SZ, static_cast<int>(queue_bytes));
  ::fcntl(queue[1], F_SETFL, O_NONBLOCK);
  // Close-on-exec: a program started later sets up a standard error of its
  // own, and holds no end of the queue that would keep the relay waiting.
  ::dup3(queue[1], STDERR_FILENO, O_CLOEXEC);
  ::close(queue[1]);
  stderr_sink()->begin_queue();
  if (const int replaced = relay_done.exchange(done[0]); replaced >= 0) ::close(replaced);
  output_started.store(true);
  return {};
}

void finish_output(std::chrono::milliseconds limit) {
  const int done = relay_done.load();
  if (!output_started.load() || done < 0) return;
  // The queue's last writer goes: the relay reads to its end, writes it and ends.
  if (const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null_device >= 0) {
    ::dup3(null_device, STDERR_FILENO, O_CLOEXEC);
    ::close(null_device);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ended{.fd = done, .events = POLLIN, .revents = 0};
    if (::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) >= 0 || errno != EINTR)
      break;
  }
  end_stopped_relay();
}

void end_stopped_relay() {
  // A relay that only waits for its destination (a reader that has not read
  // yet, a disk that stalls) writes the last lines once it can, and ends by
  // itself: it is left to. A stopped one never would, and as the last holder
  // of what standard error was, it would keep its reader (`| tee log`)
  // waiting for an end that never comes. Its lines are lost either way.
  const pid_t relay = relay_process.load();
  if (relay <= 0) return;
  // A stop the watch has not looked at yet is still reported.
  siginfo_t stop{};
  const bool reported = ::waitid(P_PID, static_cast<id_t>(relay), &stop, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
                        stop.si_pid == relay;
  if (reported || stopped_relay.load() == relay) ::kill(relay, SIGKILL);
}

void write_text(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write_once(text);
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0 || errno != EINTR) {
      return;
    }
  }
}

void install(Filter filter, bool colour) {
  stderr_sink()->set_colour(colour);
  auto logger = std::make_shared<spdlog::logger>("torvi", stderr_sink());
  logger->set_level(spdlog::level::trace);
  // Outputs live for the rest of the process: an event on another thread may
  // still be writing through the one this call replaces, so it is kept, not freed.
  const Output* replaced =
      output.exchange(new Output{std::move(filter), std::move(logger)}, std::memory_order_acq_rel);
  if (replaced != nullptr) {
    const std::lock_guard lock(replaced_outputs_mutex);
    replaced_outputs->push_back(replaced);
  }
}

bool enabled(Level level, std::string_view target) {
  const Output* out = output.load(std::memory_order_acquire);
  return out != nullptr && out->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Output* out = output.load(std::memory_order_acquire);
  if (out == nullptr || !out->filter.enabled(level, target)) return;
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{}: {}", target, message);
  for (const auto& field : fields)
    fmt::format_to(std::back_inserter(line), " {}={}", field.name, field.value);
  out->logger->log(spdlog_level(level), std::string_view(line.data(), line.size()));
}

void write_without_waiting(Level level, std::string_view target, std::string_view message,
                           std::initializer_list<PlainField> fields) {
  if (!output_started.load() || !enabled(level, target)) return;
  // The output's own time stamp, from the calendar's arithmetic alone: the C
  // library's time conversions take a lock.
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::microseconds>(now - day));
  FixedLine line;
  line.append("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", static_cast<int>(date.year()),
              static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
              time.minutes().count(), time.seconds().count(), time.subseconds().count(),
              level_label(spdlog_level(level)), target, message);
  for (const PlainField& field : fields) {
    if (const auto* text = std::get_if<std::string_view>(&field.value)) {
      line.append(" {}={:?}", field.name, *text);
    } else {
      line.append(" {}={}", field.name, std::get<std::int64_t>(field.value));
    }
  }
  [[maybe_unused]] const ssize_t written = write_once(line.finish());
}

}  // namespace torvi::log
