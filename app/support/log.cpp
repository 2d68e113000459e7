#include "app/support/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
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

// Standard error as the log writes to it, prepared once for each file fd 2
// refers to. A regular file takes a line at once through fd 2 itself, a
// socket through a send that does not wait; a pipe or a terminal is opened
// anew without blocking, as a file description of its own: O_NONBLOCK set on
// fd 2's own description would change it for the shell that shares it.
// Anything else, or a pipe or terminal that cannot be opened so, is written
// through fd 2 as it is, waiting for its reader rather than losing the log.
enum class StderrKind : std::uint8_t { regular_file, socket, pipe, terminal, waiting };

struct StderrDestination {
  dev_t device = 0;  // the file fd 2 referred to when this was prepared
  ino_t inode = 0;
  int fd = STDERR_FILENO;
  StderrKind kind = StderrKind::waiting;

  bool prepared_for(const struct stat& status) const {
    return device == status.st_dev && inode == status.st_ino;
  }
};

StderrDestination prepare_stderr(const struct stat& status) {
  StderrDestination to{.device = status.st_dev, .inode = status.st_ino};
  if (S_ISREG(status.st_mode)) to.kind = StderrKind::regular_file;
  if (S_ISSOCK(status.st_mode)) to.kind = StderrKind::socket;
  if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
    const int reopened = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reopened >= 0) {
      to.fd = reopened;
      to.kind = S_ISFIFO(status.st_mode) ? StderrKind::pipe : StderrKind::terminal;
    }
  }
  return to;
}

// Where lines go now; read without a lock by the writes that must not wait.
std::atomic<const StderrDestination*> current_stderr{nullptr};

// The one write(2) (or send) of a line to `to`, waiting only when `to` is of
// the waiting kind: the bytes taken, or -1 with errno. A pipe whose reader has
// gone fails with EPIPE instead of ending the process by SIGPIPE: the signal is
// held back for the write and taken if the write raised it. No lock, no heap.
ssize_t write_once(const StderrDestination& to, std::string_view bytes) {
  switch (to.kind) {
    case StderrKind::socket:
      return ::send(to.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case StderrKind::regular_file:
    case StderrKind::terminal:
      return ::write(to.fd, bytes.data(), bytes.size());
    case StderrKind::pipe:
    case StderrKind::waiting:
      break;
  }
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const ssize_t written = ::write(to.fd, bytes.data(), bytes.size());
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

// The log's output. Each line goes to standard error in one write that never
// waits for its reader: a line that would wait is dropped and counted, and the
// next line that gets through comes after one that says how many were lost.
// A line cut short (longer than a pipe takes at once, or a terminal's room) is
// finished if the rest goes without waiting, else left cut and counted, and
// the next write starts on a line of its own.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StderrSink() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    formatter_ = std::move(formatter);
  }

  // Also prepares standard error, so that the writes that must not wait
  // find it before the first line.
  void set_colour(bool colour) {
    const std::lock_guard lock(mutex_);
    colour_ = colour;
    follow_stderr();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const StderrDestination& to = follow_stderr();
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
      const ssize_t taken = write_once(to, std::string_view(bytes.data() + written, bytes.size() - written));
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
  // Follows fd 2 to whatever it refers to now (a test may redirect it).
  const StderrDestination& follow_stderr() {
    static const StderrDestination closed_stderr;  // its writes fail at once
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) return closed_stderr;
    if (const StderrDestination* current = current_stderr.load();
        current != nullptr && current->prepared_for(status))
      return *current;
    auto known = std::find_if(destinations_.begin(), destinations_.end(),
                              [&](const StderrDestination& d) { return d.prepared_for(status); });
    const StderrDestination& found =
        known != destinations_.end() ? *known : destinations_.emplace_back(prepare_stderr(status));
    current_stderr.store(&found);
    return found;
  }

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
  // Never shrinks: a write that must not wait may be using any of them. One
  // descriptor at most for each pipe or terminal standard error has been.
  std::deque<StderrDestination> destinations_;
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
  const StderrDestination* to = current_stderr.load();
  if (to == nullptr || to->kind == StderrKind::waiting || !enabled(level, target)) return;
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
  [[maybe_unused]] const ssize_t written = write_once(*to, line.finish());
}

}  // namespace torvi::log
