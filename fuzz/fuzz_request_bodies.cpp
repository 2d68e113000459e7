// The readers of request bodies on arbitrary bytes, read as the dispatcher
// reads them (the strict JSON reader, null when the body is not JSON): the
// workout commands, the device requests, the fan commands, the replay batch
// (its events themselves are the sensor packet target's), the network
// actions, the Strava app settings and route import id, and the GPX import in
// both of its forms. None may crash, and what each accepts stays inside
// the range its caller relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/app/handlers/gpx_import_request.hpp"
#include "app/app/handlers/replay_batch.hpp"
#include "app/app/network/network_action.hpp"
#include "app/fan/fan_command.hpp"
#include "app/native_ble/device_request.hpp"
#include "app/native_workout/workout_request.hpp"
#include "app/strava/strava_auth.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/utf8.hpp"

using namespace torvi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  for (const char* content_type : {"application/json; charset=utf-8", "application/gpx+xml"}) {
    const http::HttpHeaders headers{{"Content-Type", content_type}};
    if (const auto gpx = handlers::read_gpx_import_request(headers, body)) {
      if (!is_valid_utf8(gpx->text)) __builtin_trap();
    }
  }

  auto parsed = parse_json_strict(body);
  const ordered_json json = parsed ? std::move(*parsed) : ordered_json(nullptr);

  if (const auto workout = native_workout::parse_workout_request(json))
    (void)native_workout::debug_workout_request(*workout);
  (void)native_ble::read_device_request(json);
  if (const auto fan_command = fan::parse_fan_command(json)) {
    if (const auto* speed = std::get_if<fan::SpeedCommand>(&*fan_command)) {
      if (speed->percent < 1 || speed->percent > 100) __builtin_trap();
    }
    (void)fan::command_text(*fan_command);
  }
  if (const auto batch = handlers::read_replay_batch(json)) {
    for (const handlers::ReplayEvent& event : batch->events) {
      if (event.event == nullptr || !event.event->is_object()) __builtin_trap();
    }
  }
  if (const auto action = network::read_network_action(json)) {
    if (action->kind == network::NetworkActionKind::port && action->port < 1024) __builtin_trap();
  }
  const nlohmann::json plain(json);
  (void)strava::parse_app_settings(plain);
  if (plain.is_object() && plain.contains("id")) (void)strava::json_id_string(plain["id"]);
  return 0;
}
