/*
 * Reads and drives the fan through property calls and keeps what was last learned in FanState. A
 * read checks the model if that is still to be done, fetches power and speed in one call and
 * records the level, or clears it on failure. A change writes what differs and is then confirmed
 * by a fresh read; giving the saved level back builds on the same path. These coroutines suspend
 * between reading and changing the state, so the caller's lock has to span them.
 */
#include "app/fan/fan_state.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/unread_file_json.hpp"

namespace torvi::fan {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::ordered_json;

constexpr int power_piid = 1;
constexpr int speed_piid = 5;
constexpr std::string_view fan_model = "xiaomi.fan.p69";
// How long apply_fan_target waits before a second read when the first does not show the target
// yet.
constexpr auto read_back_delay = std::chrono::milliseconds(250);

std::string io_error_text(const IoError& error) { return error.message; }

// Dereferences the configuration unchecked, so query_level and write_target test it before they
// get here.
awaitable<std::expected<Json, IoError>> call_fan(FanState& state, std::string method, Json params) {
  auto result =
      co_await miio::miio_call(*state.config, std::move(method), std::move(params), state.discovery);
  co_return result;
}

awaitable<std::expected<FanLevel, IoError>> query_level(FanState& state) {
  if (!state.config) co_return std::unexpected(fan_not_configured());
  // The flag is set after a match only, so a check that failed or got no answer is repeated on the
  // next read.
  if (!state.verified) {
    auto info = co_await call_fan(state, "miIO.info", Json::array());
    if (!info) co_return std::unexpected(info.error());
    const Json* model = find_member(*info, "model");
    // The type is tested before get<std::string>(), which throws on a value that is not a string.
    if (!model || !model->is_string() || model->get<std::string>() != fan_model) {
      co_return std::unexpected(unexpected_fan_response());
    }
    state.verified = true;
    TORVI_LOG(debug, "torvi::fan", "Verified Xiaomi fan", {"model", fan_model});
  }
  Json items = Json::array();
  items.push_back(miot_property_item(state.config->did, power_piid));
  items.push_back(miot_property_item(state.config->did, speed_piid));
  auto result = co_await call_fan(state, "get_properties", std::move(items));
  if (!result) co_return std::unexpected(result.error());
  const auto on = find_fan_property(*result, power_piid);
  const auto percent = find_fan_property(*result, speed_piid);
  // Both properties must have been answered with code 0; half an answer is not used as a level.
  if (!on || !percent || !on->is_boolean()) co_return std::unexpected(unexpected_fan_response());
  const auto value = json_as_i64(*percent);
  // The range is checked before the cast to 8 bits, where 300 would turn into 44.
  if (!value || *value < 1 || *value > 100) co_return std::unexpected(unexpected_fan_response());
  co_return FanLevel{on->get<bool>(), static_cast<std::uint8_t>(*value)};
}

awaitable<std::expected<void, IoError>> set_property(FanState& state, int piid, Json value) {
  Json item = miot_property_item(state.config->did, piid);
  item["value"] = std::move(value);
  Json params = Json::array({std::move(item)});
  auto result = co_await call_fan(state, "set_properties", std::move(params));
  if (!result) co_return std::unexpected(result.error());
  // Code 0 for the property is enough: an item without a value comes back as null and still counts
  // as success.
  if (auto acknowledged = find_fan_property(*result, piid); !acknowledged) {
    co_return std::unexpected(acknowledged.error());
  }
  co_return std::expected<void, IoError>{};
}

awaitable<std::expected<void, IoError>> write_target(FanState& state, FanLevel current, FanLevel target) {
  if (!state.config) co_return std::unexpected(fan_not_configured());
  // When switching off, a failed speed write does not keep the power write from being sent. If
  // power succeeds, the speed error is still returned; if both fail, the power error is.
  if (!target.on) {
    std::expected<void, IoError> speed;
    if (current.percent != target.percent) speed = co_await set_property(state, speed_piid, target.percent);
    auto power = co_await set_property(state, power_piid, false);
    if (!power) co_return power;
    co_return speed;
  }
  // Power goes first when switching on, and a failure there leaves the speed unsent. From {off,
  // 40} to {on, 65} this sends power on, then 65.
  if (!current.on) {
    auto power = co_await set_property(state, power_piid, true);
    if (!power) co_return power;
  }
  if (current.percent != target.percent) co_return co_await set_property(state, speed_piid, target.percent);
  co_return std::expected<void, IoError>{};
}

// Speed counts only when both are on; a fan that is off matches a target of off at whatever
// percent.
bool matches(FanLevel read, FanLevel target) {
  if (read.on && target.on) return read.percent == target.percent;
  return read.on == target.on;
}

}  // namespace

IoError unexpected_fan_response() { return {miio::IoKind::invalid_data, "unexpected fan response"}; }
IoError fan_not_configured() { return {miio::IoKind::not_found, "fan is not configured"}; }

FanState new_fan_state(const std::filesystem::path& data_dir, std::optional<miio::FanConfig> config,
                       bool config_error) {
  FanState state;
  state.settings_path = data_dir / fan_settings_file_name;
  state.config_path = data_dir / fan_config_file_name;
  state.config = config;
  state.config_error = config_error;
  TORVI_LOG(debug, "torvi::fan", "Fan settings initialized", {"configured", state.config.has_value()},
            {"automatic", false});
  return state;
}

nlohmann::ordered_json miot_property_item(std::uint32_t did, int piid) {
  // Keys in ascending order, as every JSON map of the program is written.
  Json item;
  item["did"] = std::to_string(did);
  item["piid"] = piid;
  item["siid"] = 2;
  return item;
}

std::expected<nlohmann::ordered_json, IoError> find_fan_property(const nlohmann::ordered_json& result,
                                                                 int piid) {
  if (!result.is_array()) return std::unexpected(unexpected_fan_response());
  for (const Json& item : result) {
    // An item that is malformed or answers something else is passed over, so it does not hide a
    // good one after it.
    if (!item.is_object()) continue;
    const Json* siid = find_member(item, "siid");
    const Json* item_piid = find_member(item, "piid");
    const Json* code = find_member(item, "code");
    if (!siid || !item_piid || !code) continue;
    // When json_as_i64 gives no value the comparison is unequal, and the item is skipped.
    if (json_as_i64(*siid) != 2 || json_as_i64(*item_piid) != piid || json_as_i64(*code) != 0) continue;
    const Json* value = find_member(item, "value");
    return value ? *value : Json(nullptr);
  }
  return std::unexpected(unexpected_fan_response());
}

awaitable<std::expected<FanLevel, IoError>> read_fan_state(FanState& state) {
  // Kept so that losing the fan is warned about once: the failure clears the level, and further
  // failed reads find none here and log at trace.
  const std::optional<FanLevel> previous = state.state;
  auto level = co_await query_level(state);
  if (!level) {
    state.state.reset();
    if (previous) {
      TORVI_LOG(warn, "torvi::fan", "Lost contact with fan", {"error", io_error_text(level.error())});
    } else {
      TORVI_LOG(trace, "torvi::fan", "Fan read failed", {"error", io_error_text(level.error())});
    }
    co_return level;
  }
  state.state = *level;
  // The first good read after the start or after a failure counts as a change too.
  if (previous != level) {
    TORVI_LOG(debug, "torvi::fan", "Fan state changed", {"on", level->on}, {"percent", level->percent});
  }
  co_return level;
}

awaitable<std::expected<void, IoError>> apply_fan_target(FanState& state, FanLevel current, FanLevel target) {
  if (current == target) co_return std::expected<void, IoError>{};
  // With both off and only the percent different, as in {off, 40} to {off, 60}, nothing is
  // written, and the read below passes because an off fan's speed is not compared.
  if (current.on || target.on) {
    TORVI_LOG(debug, "torvi::fan", "Applying fan target", {"on", target.on}, {"percent", target.percent});
    auto written = co_await write_target(state, current, target);
    if (!written) {
      // The fan may have taken one of two writes, so the last level read can no longer be shown as
      // current.
      state.state.reset();
      co_return written;
    }
  }
  auto read = co_await read_fan_state(state);
  if (!read) co_return std::unexpected(read.error());
  if (matches(*read, target)) co_return std::expected<void, IoError>{};
  // The fan gets one more chance to show the new level. The timer suspends this coroutine and
  // leaves its thread free.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, read_back_delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  read = co_await read_fan_state(state);
  if (!read) co_return std::unexpected(read.error());
  if (!matches(*read, target)) co_return std::unexpected(unexpected_fan_response());
  co_return std::expected<void, IoError>{};
}

awaitable<std::expected<void, IoError>> restore_fan_state(FanState& state, FanLevel current) {
  if (!state.saved) co_return std::expected<void, IoError>{};
  auto applied = co_await apply_fan_target(state, current, *state.saved);
  // A failure keeps the saved level, so that a later call can try again.
  if (!applied) co_return applied;
  state.saved.reset();
  state.last_active.reset();
  co_return applied;
}

awaitable<std::expected<void, std::error_code>> set_fan_automatic(FanState& state, bool enabled) {
  if (state.automatic == enabled) co_return std::expected<void, std::error_code>{};
  // The write refers to `state`, which must stay alive until it has finished, possibly on another
  // thread.
  auto write = [&state, enabled] {
    return write_file_atomic(state.settings_path, enabled ? "true\n" : "false\n");
  };
  std::expected<void, std::error_code> written;
  if (state.file_executor) {
    written = co_await support::run_blocking(state.file_executor, write);
  } else {
    written = write();
  }
  // A file that holds the new value, though its folder is not flushed, is followed.
  if (!content_in_place(written)) co_return written;
  // Memory follows the file, so a write that did not take leaves the old flag. `written` can still
  // hold an error at this point, so a caller may get one although the flag has changed.
  state.automatic = enabled;
  TORVI_LOG(info, "torvi::fan", "Automatic fan control changed", {"enabled", enabled});
  co_return written;
}

nlohmann::json fan_state_json(const FanState& state) {
  nlohmann::json level = nullptr;
  if (state.state) level = {{"on", state.state->on}, {"percent", state.state->percent}};
  // "cycling" tells that a level is waiting to be given back, so it stays true through the idle
  // wait after riding stops.
  return {{"automatic", state.automatic},
          {"configError", state.config_error},
          {"configUnreadable", unread_file_json(state.config_unread)},
          {"configured", state.config.has_value()},
          {"cycling", state.saved.has_value()},
          {"state", level}};
}

}  // namespace torvi::fan
