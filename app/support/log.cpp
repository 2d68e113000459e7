#include "app/support/log.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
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

struct Output {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

// Set by install(); read by every event.
std::atomic<const Output*> output{nullptr};
std::mutex replaced_outputs_mutex;
// Never destroyed, like the outputs it holds.
auto* const replaced_outputs = new std::vector<const Output*>;

// Where a line written without waiting goes, prepared once by install(): a
// regular file takes it at once through standard error itself, a socket
// through a send that does not wait; a pipe or a terminal is opened anew
// without blocking, as a file description of its own, so that the logger's
// writes still wait for the reader as before. None (-1) when standard error
// is none of these or cannot be opened so.
std::atomic<int> unblocked_stderr{-1};
std::atomic<bool> unblocked_stderr_is_socket{false};
std::once_flag unblocked_stderr_prepared;

void prepare_unblocked_stderr() {
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return;
  if (S_ISREG(status.st_mode) || S_ISSOCK(status.st_mode)) {
    unblocked_stderr_is_socket.store(S_ISSOCK(status.st_mode));
    unblocked_stderr.store(STDERR_FILENO);
    return;
  }
  if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) return;
  const int reopened = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (reopened >= 0) unblocked_stderr.store(reopened);
}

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
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("torvi", std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  std::call_once(unblocked_stderr_prepared, prepare_unblocked_stderr);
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
  const int fd = unblocked_stderr.load();
  if (fd < 0 || !enabled(level, target)) return;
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
  const std::string_view bytes = line.finish();
  if (unblocked_stderr_is_socket.load()) {
    [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  }
}

}  // namespace torvi::log
