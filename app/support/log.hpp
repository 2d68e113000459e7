// Structured logging: one fixed English message plus named fields, under a
// target named after the source module ("torvi::recorder").
//
// The filter grammar is the usual directive list: comma-separated items, each a
// bare level ("warn"), a target ("torvi", meaning every level) or
// "target=level". The most specific matching target wins; a target matches
// itself and every target below it ("torvi" matches "torvi::fan"). An empty
// filter lets nothing through.
//
//   TORVI_LOG(info, "torvi::app", "Local server listening", {"port", port});
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace torvi::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;         // events at this level and above pass
};

struct Filter {
  std::vector<Directive> directives;
  bool enabled(Level level, std::string_view target) const;
};

inline constexpr std::string_view default_directive = "warn,torvi=info";

// The whole value parsed, or none when any item is not a valid directive.
std::optional<Filter> parse_filter(std::string_view text);

// The filter for the log-filter variable's value (nullptr when unset): the
// default directive when unset, not UTF-8 or invalid; nothing at all when empty.
Filter filter_from_variable(const char* value);

// Takes standard error over for the log: once, first thing in main, before
// any thread. Standard error becomes the write end of a pipe of the program's
// own, written without ever waiting, and a child process, the log's relay,
// copies that pipe to what standard error was (a terminal, a pipe, a file on
// a disk that may stall), waiting for it as long as it must. Only the relay
// ever waits for standard error; being another process, it holds up neither
// the program nor its exit, even stuck in a write to a frozen disk. The pipe,
// `queue_bytes` long, is the log's queue: a line that finds it full is
// dropped, and the next line that gets through comes after a warning that
// says how many were. A relay whose standard error fails (its reader has
// gone) drops every line quietly. The relay ignores the signals that end the
// program (a Ctrl-C reaches the whole process group, a closed terminal hangs
// it up) and holds nothing else of the program's, even where the kernel
// refuses to close descriptors in bulk; it ends once the program is gone and
// it has written what it was given. A thread of the program's reaps it
// whenever it ends: a relay killed meanwhile leaves no zombie, and the lines
// after it are dropped (nothing the program holds reaches standard error any
// more), never ending the program by SIGPIPE. Whatever else writes to
// standard error (a start-up error, a library) goes through the queue as well.
// Called again, it relays standard error as it is then; the previous relay
// ends once it has no writer left.
std::expected<void, std::string> start_output(std::size_t queue_bytes = std::size_t{64} * 1024);

// The program ends in order: gives the relay up to `limit` to write what the
// queue holds, so that the last lines are out by the time the exit status
// is, then ends a relay that is stopped (end_stopped_relay). Standard error
// takes nothing more afterwards.
void finish_output(std::chrono::milliseconds limit);

// The process is about to end: a relay that is stopped (SIGSTOP, a debugger)
// is killed, as it would otherwise keep whoever reads standard error waiting
// for ever; one that is only waiting for its destination is left to finish.
// No lock, no heap, nothing that waits: also for the exits that wait for
// nothing else.
void end_stopped_relay();

// Writes `text` to standard error as it is, without waiting: through the
// queue once start_output has run. A reader that has gone fails the write
// instead of ending the process by SIGPIPE. For the program's last words (a
// start-up error), which are no log event.
void write_text(std::string_view text);

// Installs the process-wide output. Before start_output (the tests of other
// parts), lines go to standard error as it is.
void install(Filter filter, bool colour);

// Whether an event would be written; cheap, so callers skip building fields.
bool enabled(Level level, std::string_view target);

// One named field; strings are written quoted, everything else as is.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(fmt::format("{:?}", v)) {}
  Field(std::string_view n, const char* v) : Field(n, std::string_view(v)) {}
  Field(std::string_view n, const std::string& v) : Field(n, std::string_view(v)) {}
  Field(std::string_view n, const std::error_code& e) : Field(n, e.message()) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <typename T>
  requires std::integral<T> || std::floating_point<T> Field(std::string_view n, T v)
      : name(n), value(fmt::format("{}", v)) {}
};

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// A field of an event written without waiting: text (written quoted) or a
// whole number, so that the line needs no heap.
struct PlainField {
  std::string_view name;
  std::variant<std::string_view, std::int64_t> value;
};

// Writes one event as the output would (without colour), for code that must
// never wait even for the output's lock (the forced exit): no lock, no heap,
// one write(2) into the queue at most. The event is dropped when the queue is
// full, or when start_output has not run.
void write_without_waiting(Level level, std::string_view target, std::string_view message,
                           std::initializer_list<PlainField> fields = {});

}  // namespace torvi::log

#define TORVI_LOG(level, target, message, ...)                                                      \
  do {                                                                                              \
    if (::torvi::log::enabled(::torvi::log::Level::level, target)) {                                \
      ::torvi::log::write(::torvi::log::Level::level, target, message __VA_OPT__(, {__VA_ARGS__})); \
    }                                                                                               \
  } while (false)
