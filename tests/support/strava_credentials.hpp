// The Strava connection the tests give a service that may upload: the
// rider's own application, athlete 42, with the upload scope.
#pragma once

#include <cstdint>

#include "app/strava/strava_records.hpp"

namespace torvi {

inline strava::Credentials upload_credentials(std::int64_t expires_at_s) {
  return {.client_id = "1",
          .client_secret = "secretsecretsecret",
          .athlete_id = "42",
          .access_token = "a",
          .refresh_token = "r",
          .scopes = {"read", "activity:write"},
          .expires_at = expires_at_s};
}

}  // namespace torvi
