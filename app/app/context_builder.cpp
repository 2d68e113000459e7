/*
 * Builds the application context from the start-up inputs: it creates the data directory, starts
 * telemetry unless that is ruled out, then fills in the context and hands it out as const. Either
 * of the first two steps can fail the build with an error text.
 */
#include "app/app/context_builder.hpp"

#include <system_error>

#include "app/app/build_settings.hpp"
#include "app/app/device_id.hpp"
#include "app/app/version.hpp"
#include "app/support/utf8.hpp"
#include "app/telemetry/telemetry_worker.hpp"

namespace torvi::app {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Starts the worker thread; none when telemetry is off or cannot start.
std::expected<std::optional<telemetry::TelemetrySender>, std::string> start_telemetry(const ContextInputs& inputs) {
  if (inputs.replay || telemetry_opted_out(inputs.disable_telemetry)) return std::nullopt;
  // The hardware id is read only when telemetry will actually run.
  auto device_id = read_device_id(inputs.machine_id_file);
  // An unreadable id fails the whole build, whereas a worker thread that cannot start only leaves
  // the program without telemetry.
  if (!device_id) return std::unexpected(device_id.error());
  auto [sender, receiver] = telemetry::make_telemetry_channel();
  telemetry::TelemetryWorkerConfig config{
      .endpoint = std::string(service_base_url) + "/v1/telemetry",
      .device_id = std::move(*device_id),
      .version = std::string(torvi_version),
      .launch_marker = inputs.data_dir / ".telemetry-launch",
  };
  auto thread = telemetry::spawn_telemetry_worker(std::move(receiver), std::move(config));
  if (!thread) {
    telemetry::log_telemetry_spawn_failed(thread.error());
    return std::nullopt;
  }
  thread->detach();  // it ends on its own after the stop event or when every sender is gone
  // Queued before the sender is moved into the result, so the launch event goes ahead of anything
  // sent through the context.
  sender.try_send(telemetry::AppLaunch{});
  return std::optional<telemetry::TelemetrySender>(std::move(sender));
}

}  // namespace

bool telemetry_opted_out(const std::optional<std::string>& value) {
  // A missing value or one that is not valid UTF-8 does not opt out.
  if (!value || !is_valid_utf8(*value)) return false;
  const auto text = trim(*value);
  // The spellings are matched exactly after trimming: " yes " opts out, "Yes" does not.
  return text == "1" || text == "true" || text == "TRUE" || text == "yes" || text == "YES";
}

std::expected<std::shared_ptr<const AppContext>, std::string> build_app_context(ContextInputs inputs) {
  std::error_code ec;
  // Comes before telemetry starts, because the launch marker lies in this directory. A directory
  // that already exists is no error.
  std::filesystem::create_directories(inputs.data_dir, ec);
  if (ec) return std::unexpected(ec.message());

  auto telemetry = start_telemetry(inputs);
  if (!telemetry) return std::unexpected(telemetry.error());

  auto context = std::make_shared<AppContext>();
  context->telemetry = std::move(*telemetry);
  context->lan_share = std::make_shared<LanShare>();
  context->data_dir = inputs.data_dir;
  context->port = inputs.port;
  context->replay = inputs.replay;
  context->features = shipped_features;
  context->stop = inputs.stop;
  context->executor = inputs.executor;
  return std::shared_ptr<const AppContext>(std::move(context));
}

}  // namespace torvi::app
