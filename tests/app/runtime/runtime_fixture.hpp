// A ride runtime over a temporary data directory with one flat route, for the
// tests of the ride tick, sessions, replay and state commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "app/app/ride_runtime.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::app {

inline constexpr std::int64_t replay_t0 = 1700000000000;
inline constexpr std::string_view trainer_200w_90rpm = "A4094E0519005A0000C800006D";

// A flat route of `km` along the equator.
inline routes::Route flat_route(std::string id, double km) {
  routes::Route route;
  route.id = std::move(id);
  route.name = route.id;
  route.distance_km = km;
  route.elevation_profile = {{0.0, 12.0}, {km, 12.0}};
  route.finish_elevation_m = 12.0;
  route.track = {{0.0, 0.0, 0.0}, {0.0, km / 111.2, km}};
  return route;
}

// The same page as the trainer's connection hands it over, received at `at_ms`.
inline sensors::BlePacket trainer_ble_packet(std::int64_t at_ms) {
  return {.slot = sensors::Slot::trainer,
          .service = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e",
          .characteristic = "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e",
          .bytes = {0xA4, 0x09, 0x4E, 0x05, 0x19, 0x00, 0x5A, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x6D},
          .origin = sensors::PacketOrigin::notify,
          .received_at_ms = at_ms};
}

inline nlohmann::json trainer_packet() {
  return {{"type", "packet"},
          {"sensor", "trainer"},
          {"service", "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e"},
          {"characteristic", "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e"},
          {"data", trainer_200w_90rpm},
          {"origin", "notify"}};
}

// A ride CSV of three rows at 200 W, an hour before the replay's start.
inline std::string three_rows_an_hour_ago() {
  std::string csv = recorder::ride_csv_file_head();
  for (int i = 0; i < 3; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = replay_t0 - 3'600'000 + i * 1000;
    row.power_w = 200.0;
    recorder::append_ride_csv_record(csv, row, {.route_id = "strava-flat"});
  }
  return csv;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    runtime_.data_dir = dir_.path();
    runtime_.routes.emplace("jietaisi", flat_route("jietaisi", 20.0));
    runtime_.routes.emplace("strava-flat", flat_route("strava-flat", 5.0));
    runtime_.default_route_id = "jietaisi";
    runtime_.active_route_id = "strava-flat";
    runtime_.profile = RiderProfile{};
    start_first_session(runtime_, replay_t0 - 60000);
  }

  std::string read(std::string_view name) { return read_file(dir_.path() / name).value_or(""); }
  std::string csv_name() const { return runtime_.recorder.session_id + ".csv"; }

  TempDir dir_;
  RideRuntime runtime_;
};

}  // namespace torvi::app
