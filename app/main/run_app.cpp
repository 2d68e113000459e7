/*
 * Turns the command line into one outcome: print a text and exit, ask or stop a running server, or
 * serve. Failures come back as the coroutine's result, while the printing cases end the process on
 * the spot. The port is settled before the origin is built, because the client modes and the
 * server share that origin.
 */
#include "app/main/run_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "app/app/network/network_port.hpp"
#include "app/main/client_modes.hpp"
#include "app/main/command_line.hpp"
#include "app/main/exit_watch.hpp"
#include "app/main/process_args.hpp"
#include "app/main/runtime.hpp"
#include "app/main/serve.hpp"
#include "app/support/log.hpp"

namespace torvi::main {
namespace {

[[noreturn]] void print_and_exit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // _Exit flushes no stdio buffers, so without this the text could be lost.
  std::fflush(stdout);
  std::_Exit(0);
}

// Replaces the port with the one saved by the network API, when it applies.
std::expected<void, std::string> apply_saved_port(LaunchOptions& options, const Environment& env) {
  if (!reads_saved_port(options)) return {};
  auto dir = settings_dir(options, env);
  if (!dir) return std::unexpected(dir.error());
  // Having no saved port is no error: the port already in `options` then stands.
  if (const auto saved = network::load_network_port(*dir)) {
    options.port = *saved;
    TORVI_LOG(debug, "torvi::main", "Using saved listening port", {"port", options.port});
  }
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_app(Runtime& runtime) {
  const Environment env = Environment::from_process();
  const std::vector<std::string_view> args = process_arguments();
  auto command_line = parse_command_line(args, env);
  if (!command_line) co_return std::unexpected(command_line.error());
  if (std::holds_alternative<ShowUsage>(*command_line)) print_and_exit(usage_text);
  if (std::holds_alternative<ShowVersion>(*command_line)) print_and_exit(fmt::format("Torvi {}\n", version));
  LaunchOptions options = std::get<LaunchOptions>(*command_line);

  if (auto saved = apply_saved_port(options, env); !saved) co_return saved;
  const std::string origin = local_origin(options.port);
  const auto client = make_local_client();
  // Must come before either client mode runs: under the exit watch a signal would end the process
  // with status 0, as if the command had succeeded.
  if (options.health || options.stop) leave_signals_to_default();
  if (options.health) co_return run_health(origin, client);
  if (options.stop) co_return run_stop(origin, client);

  co_return co_await serve(runtime, options, env, origin, client);
}

}  // namespace torvi::main
