#include "app/main/serve.hpp"

#include <unistd.h>

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app/background_tasks.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/native/native_control.hpp"
#include "app/app/native/trainer_control.hpp"
#include "app/app/network/close_on_exec.hpp"
#include "app/app/network/lan_share.hpp"
#include "app/app/runtime/recording_tick_loop.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/server/http_server.hpp"
#include "app/app/server/request_guard.hpp"
#include "app/app/server/request_log.hpp"
#include "app/app/version.hpp"
#include "app/build_settings/build_settings.hpp"
#include "app/fan/fan_control.hpp"
#include "app/main/browser.hpp"
#include "app/main/context_builder.hpp"
#include "app/main/data_dir.hpp"
#include "app/main/descriptor_limit.hpp"
#include "app/main/exit_watch.hpp"
#include "app/main/memory_return.hpp"
#include "app/main/runtime.hpp"
#include "app/main/unread_data_files.hpp"
#include "app/support/log.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/task_handle.hpp"

namespace torvi::main {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Result = std::expected<void, std::string>;
constexpr std::string_view target = "torvi";

constexpr auto lan_drain_limit = std::chrono::seconds(2);  // LAN screens only poll
// How long the shutdown waits for the background tasks it ended.
constexpr auto task_end_limit = std::chrono::seconds(2);
// The ordered shutdown's time beyond the drain: the tasks' end, the drain's
// forced close, the fan, the trainer's release, the LAN listeners, the last save.
constexpr auto shutdown_beyond_drain = std::chrono::seconds(10);

template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(Runtime& runtime, F work) {
  return support::run_blocking(runtime.blocking.get_executor(), std::move(work));
}

std::expected<tcp::acceptor, boost::system::error_code> bind_listener(Runtime& runtime, std::uint16_t port) {
  tcp::acceptor acceptor(runtime.io);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  network::open_close_on_exec(acceptor, endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(ec);
  }
  return acceptor;
}

void print_local_line(const std::string& origin) {
  const std::string line = "Local:   " + origin + "/\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The port is taken: when it is our own instance and the browser is wanted,
// point the browser at it instead.
asio::awaitable<Result> hand_off(Runtime& runtime, const boost::system::error_code& bind_error,
                                 const LaunchOptions& options, const std::string& origin,
                                 const http_client::HttpClient& client) {
  if (bind_error != asio::error::address_in_use || !options.open)
    co_return std::unexpected(bind_error.message());
  auto reply = co_await run_blocking(runtime, [&] { return client.send({.method = "GET", .url = origin}); });
  if (!reply || http::header_value_str(reply->headers, "x-torvi-instance") != "1") {
    co_return std::unexpected(bind_error.message());
  }
  TORVI_LOG(debug, target, "Opening the running Torvi instance", {"origin", origin});
  print_local_line(origin);
  // Its job done once the opener runs: the process ends without waiting for
  // it, and whatever outlives the process reaps it.
  auto started = start_browser(origin);
  if (!started) co_return std::unexpected(started.error());
  co_return Result{};
}

// A task told to end finishes its step first; blocking work cannot be
// interrupted. One stuck there is left behind: the shutdown goes on without it.
asio::awaitable<void> wait_for_task_end(const support::TaskHandle& task, const char* name,
                                        std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, until);
  auto ended = task.wait();
  auto limit_passed = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto first = co_await (std::move(ended) || std::move(limit_passed));
  if (first.index() == 1)
    TORVI_LOG(warn, target, "A background task is still busy, shutting down without it", {"task", name});
}

// Completes once a stop is requested: by the exit watch on the first signal,
// or by the stop route. The ride tick and the Strava uploads end before the
// connections drain, each waited for within one short limit.
asio::awaitable<void> shutdown_trigger(const app::StopSignal& stop,
                                       const std::optional<support::TaskHandle>& recording_task,
                                       const std::optional<support::TaskHandle>& strava_task) {
  co_await stop.wait();
  const char* reason = begin_shutdown() == ShutdownReason::signal ? "signal" : "stop request";
  TORVI_LOG(info, target, "Shutting down local server", {"reason", reason});
  enter_exit_step("ending the background tasks");
  if (recording_task) recording_task->abort();
  if (strava_task) strava_task->abort();
  const auto until = std::chrono::steady_clock::now() + task_end_limit;
  if (recording_task) co_await wait_for_task_end(*recording_task, "recording tick", until);
  if (strava_task) co_await wait_for_task_end(*strava_task, "strava upload", until);
  enter_exit_step("draining connections");
}

// Puts the rider's own fan level back once the automatic task has stopped.
asio::awaitable<void> restore_fan_level(std::shared_ptr<const app::AppContext> context) {
  support::AsyncLockGuard lock = co_await context->fan->mutex.lock();
  co_await fan::restore_fan_at_exit(context->fan->state);
  context->fan->publish();
}

// Serves one LAN listener through the same router as the local one. It holds
// the context only while it serves, so the context's own LAN state does not
// keep the context alive.
asio::awaitable<void> serve_lan_listener(std::weak_ptr<const app::AppContext> weak, tcp::acceptor acceptor,
                                         support::OneShotEvent stop, http::ServerOptions options) {
  std::shared_ptr<const app::AppContext> context = weak.lock();
  if (!context) co_return;
  http::RequestHandler handler = [context](http::HttpRequest& request) {
    return http::log_http_request(*context, request);
  };
  std::function<asio::awaitable<void>()> trigger = [stop] { return stop.wait(); };
  // A device that has not paired sees only the pairing page: a few short-lived
  // connections are all it needs, and all it can take from the paired screens.
  options.is_untrusted_peer = [weak](const asio::ip::address& peer) {
    const std::shared_ptr<const app::AppContext> serving = weak.lock();
    if (!serving || peer.is_loopback()) return false;
    network::LanShare& share = *serving->lan_share;
    std::lock_guard lock(share.mutex);
    return !network::peer_has_session(share.pairing, peer, share.now());
  };
  co_await http::run_http_server(std::move(acceptor), std::move(handler), std::move(trigger),
                                 std::move(options));
}

// Sharing ends with the program: listeners stop and every pairing is forgotten.
asio::awaitable<void> stop_lan_sharing(const app::AppContext& context) {
  std::vector<support::TaskHandle> stopped;
  {
    std::lock_guard lock(context.lan_share->mutex);
    stopped = network::disable_lan_sharing(*context.lan_share);
  }
  co_await network::wait_for_listeners(std::move(stopped));
}

}  // namespace

std::chrono::milliseconds shutdown_limit() {
  return http::ServerOptions{}.drain_limit + shutdown_beyond_drain;
}

asio::awaitable<Result> serve(Runtime& runtime, const LaunchOptions& options, const Environment& env,
                              const std::string& origin, const http_client::HttpClient& local_client) {
  if (!options.data_dir && options.replay)
    co_return std::unexpected(std::string("replay requires an explicit empty --data-dir"));
  auto chosen_dir = options.data_dir ? std::expected<std::filesystem::path, std::string>(*options.data_dir)
                                     : default_data_dir(env);
  if (!chosen_dir) co_return std::unexpected(chosen_dir.error());
  std::error_code cwd_error;
  auto data_dir = make_absolute(*chosen_dir, std::filesystem::current_path(cwd_error));
  if (!data_dir) co_return std::unexpected(data_dir.error());
  if (options.replay) {
    if (auto checked = check_replay_dir(*data_dir); !checked) co_return checked;
  }

  // Each connection holds a descriptor: take all the system allows, and keep
  // the connections to a share of it.
  std::size_t max_connections = connection_cap(1024);
  if (auto descriptors = raise_descriptor_limit()) {
    max_connections = connection_cap(*descriptors);
  } else {
    TORVI_LOG(warn, target, "Could not raise the open file limit", {"error", descriptors.error()});
  }

  auto listener = bind_listener(runtime, options.port);
  if (!listener) co_return co_await hand_off(runtime, listener.error(), options, origin, local_client);
  // Taken once the port is ours, so that a second start on the same port
  // still hands over to the first program; before the start removes anything.
  auto data_dir_lock = lock_data_dir(*data_dir);
  if (!data_dir_lock) co_return std::unexpected(data_dir_lock.error());

  TORVI_LOG(debug, target, "Loading local data", {"data_dir", data_dir->string()});
  enter_exit_step("loading data");
  auto context = app::build_app_context({
      .data_dir = *data_dir,
      .port = options.port,
      .replay = options.replay,
      .stop = runtime.stop,
      .executor = runtime.io.get_executor(),
      .blocking = runtime.blocking.get_executor(),
      .disk = runtime.disk.get_executor(),
      .disable_telemetry = env.disable_telemetry,
  });
  if (!context) co_return std::unexpected(context.error());
  if (!begin_serving()) co_return Result{};  // a signal ended the start: the process is ending

  // A signal just as the start ended goes straight to the ordered shutdown.
  const bool stopping = runtime.stop.stop_requested();
  if (!stopping) {
    print_local_line(origin);
    TORVI_LOG(info, target, "Local server listening", {"origin", origin}, {"version", torvi_version},
              {"replay", options.replay});
  }
  std::shared_ptr<const app::AppContext> shared = *context;
  const auto executor = runtime.io.get_executor();
  asio::co_spawn(executor, return_memory_when_idle(), support::LogEscaped{"memory return"});
  if (!options.replay && env.disable_updates != "1") {
    asio::co_spawn(executor, app::run_update_checker(shared), support::LogEscaped{"update checker"});
  }
  support::TaskHandle unread_files_task =
      support::TaskHandle::spawn(executor, run_unread_files_loop(shared), "unread data files");
  std::optional<support::TaskHandle> recording_task, strava_task, fan_task;
  if (!options.replay) {
    recording_task = support::TaskHandle::spawn(runtime.ride_loop.get_executor(),
                                                app::run_recording_tick_loop(shared), "recording tick");
    strava_task = support::TaskHandle::spawn(executor, app::run_strava_upload_loop(shared), "strava upload");
    fan_task = support::TaskHandle::spawn(executor, app::run_fan_auto_loop(shared), "fan auto");
  }
  std::optional<support::TaskHandle> trainer_tick;
  if (shared->trainer_control) {
    trainer_tick = app::native::spawn_native_tick(
        runtime.control_loop.get_executor(), shared->trainer_control->control, shared->trainer_control->env);
  }
  TORVI_LOG(debug, target, "Background tasks initialized", {"recording", recording_task.has_value()},
            {"strava", strava_task.has_value()}, {"fan", fan_task.has_value()});

  http::RequestHandler handler = [shared](http::HttpRequest& request) {
    return http::log_http_request(*shared, request);
  };
  std::function<asio::awaitable<void>()> trigger = [shared, &recording_task, &strava_task] {
    return shutdown_trigger(shared->stop, recording_task, strava_task);
  };
  http::ServerOptions server_options;
  for (auto& loop : runtime.connection_loops)
    server_options.connection_loops.emplace_back(loop->get_executor());
  server_options.add_fixed_headers = http::add_fixed_headers;
  server_options.max_connections = max_connections;
  server_options.file_reads = runtime.blocking.get_executor();
  {
    http::ServerOptions lan_options = server_options;
    lan_options.drain_limit = lan_drain_limit;
    std::weak_ptr<const app::AppContext> weak = shared;
    std::lock_guard lock(shared->lan_share->mutex);
    shared->lan_share->serve = [weak, lan_options](tcp::acceptor acceptor, support::OneShotEvent stop) {
      return serve_lan_listener(weak, std::move(acceptor), std::move(stop), lan_options);
    };
  }
  // The listener queues connections until the server takes them: the
  // browser's first request waits for nothing else.
  if (options.open && !options.replay && !stopping) open_browser_in_background(origin);
  co_await http::run_http_server(std::move(*listener), std::move(handler), std::move(trigger),
                                 server_options);

  // Ordered shutdown.
  co_await unread_files_task.abort_and_wait();
  enter_exit_step("restoring the fan level");
  if (fan_task) co_await fan_task->abort_and_wait();
  if (shared->features.fan) co_await restore_fan_level(shared);
  enter_exit_step("releasing the trainer");
  if (trainer_tick) {
    // Lets go of the trainer's resistance before the slots disconnect.
    co_await app::native::release_trainer_for_shutdown(shared->trainer_control->control,
                                                       shared->trainer_control->env);
    co_await trainer_tick->abort_and_wait();
  }
  enter_exit_step("stopping LAN sharing");
  co_await stop_lan_sharing(*shared);
  telemetry::send_telemetry_event(shared->telemetry, telemetry::Stop{});
  enter_exit_step("saving the last ride");
  build_settings::build_settings().begin_section("last save");
  if (auto saved = app::save_last_session_gpx(*shared->ride_runtime); !saved)
    co_return std::unexpected(saved.error().message());
  shutdown_finished();
  TORVI_LOG(info, target, "Local server stopped");
  co_return Result{};
}

}  // namespace torvi::main
