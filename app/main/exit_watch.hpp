// The end of the process, kept off the event loops. SIGINT, SIGTERM and
// SIGHUP are taken by a thread of their own, and only by it, so a loop held
// by a stuck section can neither miss a signal nor keep the process alive.
// Until the program serves, nothing is unsaved: a signal ends the start at
// once, as if it had not begun. Once it serves, the first signal requests
// the ordered shutdown and starts its deadline, and a second SIGINT or
// SIGTERM ends the process at once, as does the deadline, whatever still runs
// then. The ordered shutdown names each step as it begins, so that the log
// says which one the deadline cut short. The watch's thread writes that line without
// even the log's lock, which a stuck section may hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "app/app/stop_signal.hpp"

namespace torvi::main {

enum class ShutdownReason : std::uint8_t { signal, stop_request };

// Holds the exit signals back until watch_for_exit takes them: the first
// statement of main, so that a signal during the steps before the watch
// exists ends the start as any signal before serving does.
void hold_exit_signals();

// Starts the watch's thread, which takes the exit signals from now on, also
// one held back (by hold_exit_signals, or by whatever started the process);
// the calling thread and those it starts later hold them back. The first
// signal requests `stop`. `limit` is the longest the ordered shutdown may
// take from its beginning. Once per process, as early in main as the log
// allows.
std::expected<void, std::string> watch_for_exit(app::StopSignal stop, std::chrono::milliseconds limit);

// The program only asks a running one something (--health, --stop): from
// now on a signal ends it as it ends any command, by its default action.
void leave_signals_to_default();

// The stop has been requested: the deadline runs from now, unless a signal
// started it already. Says what began the shutdown.
ShutdownReason begin_shutdown();

// Names the step of the start-up or the shutdown that runs from now on; a
// string literal.
void enter_exit_step(const char* step);

// The start is over and the program serves: from now on a signal asks for the
// ordered shutdown. False when a signal has ended the start already: the
// process is ending, and nothing must begin.
[[nodiscard]] bool begin_serving();

// The ordered shutdown is over and everything is saved: a thread still busy
// at the deadline then ends with the process, and the exit status stays 0.
void shutdown_finished();

}  // namespace torvi::main
