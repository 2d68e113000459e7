// The build settings of the test executable: the shipped hosts, plus a broker
// so the managed connection can be exercised, while the transport comes from
// the test that started the program:
//   TORVI_TEST_CA_FILE     the PEM file of the fake service's CA (the only CA trusted)
//   TORVI_TEST_CONNECT_TO  libcurl connect-to entries separated by ",", such as
//                          "www.strava.com:443:127.0.0.1:40123"
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/build_settings/build_settings.hpp"

namespace torvi::build_settings {
namespace {

std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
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

}  // namespace

const BuildSettings& build_settings() {
  static const BuildSettings settings{
      .strava_web_host = "www.strava.com",
      .strava_avatar_host = "dgalywyr863hv.cloudfront.net",
      .strava_broker_base = "https://broker.torvi.app",
      .public_url = "https://torvi.app",
      .service_base_url = "https://service.torvi.app",
      .transport =
          {
              .ca_file = environment_text("TORVI_TEST_CA_FILE"),
              .connect_to = split_entries(environment_text("TORVI_TEST_CONNECT_TO")),
              .direct = true,
          },
  };
  return settings;
}

}  // namespace torvi::build_settings
