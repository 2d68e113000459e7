/*
 * Compares whole request bodies as text, so a change in member order, spacing or spelling fails
 * even where the JSON would mean the same. Each body is a common head with the device, version and
 * target, followed by the members of one event.
 */
#include "app/telemetry/telemetry_body.hpp"

#include <gtest/gtest.h>

namespace torvi::telemetry {
namespace {

// Has to match the 64 letters spelled out in `head`.
const std::string device(64, 'a');
constexpr std::string_view head =
    R"({"device":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","version":"0.1.2","target":"linux-x64",)";

std::string body(TelemetryEvent event) {
  return telemetry_event_body({device, "0.1.2", std::move(event), build_target::BuildTarget::linux_x64, 0});
}

TEST(TelemetryBody, MembersComeInTheirFixedOrder) {
  struct Case {
    TelemetryEvent event;
    std::string_view rest;
  };
  // The optional members stay unset and must be missing from the body, not written as null. The
  // empty sensor list and the false flags are written all the same.
  RideFinished bare;
  bare.mode = TelemetryMode::erg;
  bare.duration = RideDurationClass::m15_to30;
  // Mode and duration are left alone here, so this case also pins their defaults, "free" and
  // "under15m".
  RideFinished full;
  full.sensors = {sensors::Slot::trainer, sensors::Slot::power, sensors::Slot::heart, sensors::Slot::cadence};
  full.lan_share = true;
  full.strava_upload = true;
  full.outcome = RideOutcome::saved_strava;
  full.route_source = RouteSource::gpx;
  full.trainer_protocol = TrainerProtocol::fe_c;
  full.ble_dropouts = DropoutClass::three_plus;
  const Case cases[] = {
      {AppLaunch{}, R"("event":"app_launch"})"},
      {BleConnected{sensors::Slot::power, TrainerProtocol::cps, false},
       R"("event":"ble_connected","slot":"power","protocol":"cps","can_control":false})"},
      {RideStarted{TelemetryMode::slope, RouteSource::strava},
       R"("event":"ride_started","mode":"slope","route_source":"strava"})"},
      {bare,
       R"("event":"ride_finished","mode":"erg","duration":"m15_to30","sensors":[],"lan_share":false,"strava_upload":false})"},
      {full,
       R"("event":"ride_finished","mode":"free","duration":"under15m","sensors":["trainer","power","heart","cadence"],)"
       R"("lan_share":true,"strava_upload":true,"outcome":"saved_strava","route_source":"gpx","trainer_protocol":"fe_c","ble_dropouts":"three_plus"})"},
      {FeatureUsed{TelemetryFeature::update_staged}, R"("event":"feature_used","feature":"update_staged"})"},
      {RuntimeError{TelemetryErrorCode::update_download_failed},
       R"("event":"runtime_error","code":"update_download_failed"})"},
  };
  // `head` ends in a comma and `rest` brings the closing brace, so neither is valid JSON by
  // itself.
  for (const Case& c : cases) EXPECT_EQ(body(c.event), std::string(head) + std::string(c.rest));
}

}  // namespace
}  // namespace torvi::telemetry
