// The message of the telemetry channel: small codes only, never free text,
// rider data or file names. The code tables are the words the worker sends;
// a slot is sent by its name.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "app/sensors/slot.hpp"

namespace torvi::telemetry {

enum class TrainerProtocol : std::uint8_t { fe_c = 0, ftms = 1, cps = 2, hrs = 3, csc = 4 };
enum class TelemetryMode : std::uint8_t { slope = 0, erg = 1, free = 2 };
enum class RouteSource : std::uint8_t { bundled = 0, strava = 1, gpx = 2 };
enum class RideDurationClass : std::uint8_t { under15m = 0, m15_to30 = 1, m30_to60 = 2, over60m = 3 };
enum class DropoutClass : std::uint8_t { none = 0, one_to_two = 1, three_plus = 2 };
enum class RideOutcome : std::uint8_t { saved_local = 0, saved_strava = 1, discarded = 2 };

enum class TelemetryFeature : std::uint8_t {
  route_strava_import = 0,
  route_gpx_import = 1,
  erg_builtin_workout = 2,
  erg_free_power = 3,
  slope_difficulty_changed = 4,
  lan_paired = 5,
  strava_connected = 6,
  export_fit = 7,
  export_gpx = 8,
  export_csv = 9,
  update_staged = 10,
};

enum class TelemetryErrorCode : std::uint8_t {
  ble_scan_failed = 0,
  ble_connect_failed = 1,
  ble_mid_ride_dropout = 2,
  trainer_control_lost = 3,
  strava_auth_failed = 4,
  strava_upload_failed = 5,
  route_import_failed = 6,
  recording_write_failed = 7,
  update_download_failed = 8,
};

struct AppLaunch {};
struct BleConnected {
  sensors::Slot slot;
  TrainerProtocol protocol;
  bool can_control;
};
struct RideStarted {
  TelemetryMode mode;
  RouteSource route_source;
};
struct RideFinished {
  std::vector<sensors::Slot> sensors;
  bool lan_share = false;
  bool strava_upload = false;
  TelemetryMode mode = TelemetryMode::free;
  RideDurationClass duration = RideDurationClass::under15m;
  std::optional<RideOutcome> outcome;
  std::optional<RouteSource> route_source;
  std::optional<TrainerProtocol> trainer_protocol;
  std::optional<DropoutClass> ble_dropouts;
};
struct FeatureUsed {
  TelemetryFeature feature;
};
struct RuntimeError {
  TelemetryErrorCode code;
};
// Tells the worker to send what it can and end; never sent to the service.
struct Stop {};

using TelemetryEvent =
    std::variant<AppLaunch, BleConnected, RideStarted, RideFinished, FeatureUsed, RuntimeError, Stop>;

}  // namespace torvi::telemetry
