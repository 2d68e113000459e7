#include "app/build_settings/build_settings.hpp"

namespace torvi::build_settings {

const BuildSettings& build_settings() {
  // No authorization broker, release service or telemetry service runs for
  // this product: riders connect Strava through an API application of their
  // own, no update is ever offered and telemetry stays off. A distributor who
  // runs the services fills in their address, download host and keys.
  static const BuildSettings settings{
      .strava_web_host = "www.strava.com",
      .strava_avatar_host = "dgalywyr863hv.cloudfront.net",
      .strava_broker_base = "",
      .public_url = "https://torvi.app",
      .service_base_url = "",
      .release_download_host = "",
      .release_public_key = {},
      .release_signing_prefix = "",
      .device_id_prefix = std::string("torvi-telemetry-device-v1\0", 26),
      .machine_id_file = "/etc/machine-id",
      .telemetry_flush_interval = std::chrono::seconds(15),
      .transport = {},
      .begin_section = [](std::string_view) {},
  };
  return settings;
}

}  // namespace torvi::build_settings
