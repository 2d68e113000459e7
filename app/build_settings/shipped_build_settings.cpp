#include "app/build_settings/build_settings.hpp"

namespace torvi::build_settings {

const BuildSettings& build_settings() {
  // No authorization broker runs for this product: riders connect Strava
  // through an API application of their own.
  static const BuildSettings settings{
      .strava_web_host = "www.strava.com",
      .strava_avatar_host = "dgalywyr863hv.cloudfront.net",
      .strava_broker_base = "",
      .public_url = "https://torvi.app",
      .service_base_url = "https://service.torvi.app",
      .transport = {},
  };
  return settings;
}

}  // namespace torvi::build_settings
