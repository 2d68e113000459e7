// The build settings of the test executable: the shipped hosts, plus a broker
// so the managed connection can be exercised, while the transport comes from
// the test that started the program:
//   TORVI_TEST_CA_FILE     the PEM file of the fake service's CA (the only CA trusted)
//   TORVI_TEST_CONNECT_TO  libcurl connect-to entries separated by ",", such as
//                          "www.strava.com:443:127.0.0.1:40123"
//   TORVI_TEST_MACHINE_ID_FILE        the machine id to read (default /etc/machine-id)
//   TORVI_TEST_TELEMETRY_FLUSH_MS     the telemetry flush interval (default 15 s)
//   TORVI_TEST_HANG_SECTION           a section to hold for good as it begins
// The release service signs with the tests' own key and prefix
// (tests/support/release_test_keys.hpp, tools/fake_release).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/build_settings/build_settings.hpp"
#include "app/support/log.hpp"

namespace torvi::build_settings {
namespace {

std::string environment_text(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

std::vector<std::string> split_entries(const std::string& text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) entries.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return entries;
}

// A section stuck for good: only a signal's handler runs in it from then on.
void hold_section_named_by_test(std::string_view section) {
  static const std::string held = environment_text("TORVI_TEST_HANG_SECTION");
  if (held.empty() || section != held) return;
  TORVI_LOG(warn, "torvi::test", "Holding the section for good", {"section", section});
  for (;;) ::pause();
}

}  // namespace

const BuildSettings& build_settings() {
  static const BuildSettings settings{
      .strava_web_host = "www.strava.com",
      .strava_avatar_host = "dgalywyr863hv.cloudfront.net",
      .strava_broker_base = "https://broker.torvi.app",
      .public_url = "https://torvi.app",
      .service_base_url = "https://service.torvi.app",
      .release_download_host = "downloads.torvi.app",
      // RFC 8032's first test key.
      .release_public_key = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                             0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                             0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a},
      .release_signing_prefix = "torvi release artifact test prefix v1",
      .device_id_prefix = "torvi test device id pfx 1",
      .machine_id_file = environment_text("TORVI_TEST_MACHINE_ID_FILE", "/etc/machine-id"),
      .telemetry_flush_interval =
          std::chrono::milliseconds(std::stoll(environment_text("TORVI_TEST_TELEMETRY_FLUSH_MS", "15000"))),
      .transport =
          {
              .ca_file = environment_text("TORVI_TEST_CA_FILE"),
              .connect_to = split_entries(environment_text("TORVI_TEST_CONNECT_TO")),
              .direct = true,
          },
      .begin_section = hold_section_named_by_test,
  };
  return settings;
}

}  // namespace torvi::build_settings
