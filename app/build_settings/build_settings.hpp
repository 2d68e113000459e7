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

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/http_client/http_client.hpp"

namespace torvi::build_settings {

struct BuildSettings {
  std::string strava_web_host;     // Strava's web site and REST API ("/api/v3" below it)
  std::string strava_avatar_host;  // the host from which Strava serves athlete pictures
  std::string strava_broker_base;  // "https://" and host of the authorization broker; empty: none
  std::string public_url;          // the product's own web site
  // The product's release and telemetry services ("https://…"); empty: none,
  // and then no update check is made and telemetry stays off.
  std::string service_base_url;
  std::string release_download_host;                // the one host release files are downloaded from
  std::array<std::uint8_t, 32> release_public_key;  // the release signer's Ed25519 key
  std::string release_signing_prefix;               // the 37 bytes signed before every release record
  std::string device_id_prefix;                     // the 26 bytes hashed before the machine's UUID
  std::string machine_id_file;                      // where the machine's id is read
  std::chrono::milliseconds telemetry_flush_interval;
  http_client::TransportSettings transport;  // applied to every client that leaves this computer
  // Called as each named section of the program begins ("loading data", the
  // start's; "ride save", a finish's GPX write; "ride review", a request's
  // read of a ride's rows on the blocking pool; "last save", the shutdown's).
  // The shipped program's does nothing; the test build's can hold one for
  // good, as a section stuck on a file or a lock would be, to show that the
  // program still exits, or still answers meanwhile.
  void (*begin_section)(std::string_view section);
};

const BuildSettings& build_settings();

}  // namespace torvi::build_settings
