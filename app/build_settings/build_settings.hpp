// Settings fixed when the program is built: the outside services it talks to
// and how its HTTP clients reach them.
//
// `build_settings()` has two definitions, and each executable links exactly
// one: shipped_build_settings.cpp (constants only) goes into `torvi`, and
// test_build_settings.cpp into `torvi_test_build`, a second executable made
// only for the tests. The test build keeps the real host names, so every
// address is built and checked as in the shipped program, but trusts the CA
// file of a test's fake service, maps the hosts to the fake's loopback port
// with libcurl's connect-to entries and never uses a proxy. The shipped
// executable contains no code that reads or overrides any of this.
// To add a setting: a field here, its value in both definitions.
#pragma once

#include <string>
#include <string_view>

#include "app/http_client/http_client.hpp"

namespace torvi::build_settings {

struct BuildSettings {
  std::string strava_web_host;               // Strava's web site and REST API ("/api/v3" below it)
  std::string strava_avatar_host;            // the host from which Strava serves athlete pictures
  std::string strava_broker_base;            // "https://" and host of the authorization broker; empty: none
  std::string public_url;                    // the product's own web site
  std::string service_base_url;              // the product's release and telemetry services
  http_client::TransportSettings transport;  // applied to every client that leaves this computer
};

const BuildSettings& build_settings();

// Context text of the telemetry device identifier's digest; the same in every build.
inline constexpr std::string_view device_id_context = "torvi-telemetry-device-v1";

}  // namespace torvi::build_settings
