#include "app/app/handlers/fan_api.hpp"

#include "app/fan/fan_config_file.hpp"
#include "app/fan/fan_control.hpp"
#include "app/support/json_text.hpp"
#include "app/support/log.hpp"
#include "app/support/run_blocking.hpp"

namespace torvi::handlers {
namespace {

using http::ApiError;

// The fan's only file is its settings file (`settings_path`). A fan that
// did not confirm, or a setting that could not be stored, may have followed
// the command all the same (the level set before the flag was stored).
ApiError command_failure(const fan::FanCommandError& error, const std::filesystem::path& settings_path) {
  TORVI_LOG(debug, "torvi::app::handlers", "Fan command failed", {"error", fan::error_text(error)});
  if (const auto* file = std::get_if<std::error_code>(&error)) {
    ApiError failure = http::local_save_error(*file, settings_path.string());
    failure.fate = http::CommandFate::may_have_acted;
    return failure;
  }
  if (std::get<fan::IoError>(error).kind == miio::IoKind::not_found) return {"请先授权米家风扇。", 409};
  return {"风扇未确认指令，请检查电源和 Wi-Fi。", 503, http::CommandFate::may_have_acted};
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  return content_type && content_type->substr(0, content_type->find(';')) == "application/json";
}

boost::asio::awaitable<Reply> handle_fan_api(RouteCall& call) {
  fan::SharedFan& shared = *call.context.fan;
  const std::string_view method = call.request.method;
  if (method == "GET") {
    // The dialog's view: a configuration that could not be read is read
    // again when due, on the blocking pool, unless a command holds the fan:
    // that one reads it itself.
    if (auto idle = shared.mutex.try_lock(); idle && shared.state.config_unread) {
      const auto read_again = [&shared] {
        if (fan::read_fan_config_again(shared.state, ReadAgain::when_due)) shared.publish();
        return shared.view();
      };
      const nlohmann::json view = co_await support::run_blocking(call.context.blocking, read_again);
      co_return http::json_response(compact_json(view));
    }
    co_return http::json_response(compact_json(shared.view()));
  }
  if (method != "POST" || call.context.replay) co_return http::empty_response(405);
  if (!is_json_content_type(http::header_value_str(call.request.headers, "content-type"))) {
    co_return http::empty_response(405);
  }
  support::AsyncLockGuard lock = co_await shared.mutex.lock();
  if (fan::read_fan_config_again(shared.state, ReadAgain::now)) shared.publish();
  auto command = fan::parse_fan_command(call.json);
  if (!command) {
    if (command.error() == fan::CommandRefusal::speed_out_of_range) {
      co_return std::unexpected(ApiError{"风速必须在 1–100% 之间。", 400});
    }
    co_return std::unexpected(ApiError{"风扇指令无效。", 400});
  }
  TORVI_LOG(debug, "torvi::fan", "Manual fan command received", {"command", fan::command_text(*command)});
  auto done = co_await fan::apply_fan_command(shared.state, *command);
  shared.publish();  // a failed command may still have changed the state
  if (!done) co_return std::unexpected(command_failure(done.error(), shared.state.settings_path));
  co_return http::json_response(compact_json(fan::fan_state_json(shared.state)));
}

}  // namespace torvi::handlers
