// The error value of every Strava operation, and how a Strava reply becomes
// either its JSON document or such an error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"

namespace torvi::strava {

// A fixed Chinese sentence for the rider and the status of the local answer.
struct StravaError {
  std::uint16_t status = 500;
  std::string_view message;  // always a constant of the program
  bool operator==(const StravaError&) const = default;
};

// The error of every failed Strava file write or deletion (logged by the caller).
StravaError strava_storage_failure();

// The error of a request that got no answer: the rider may try again later.
StravaError strava_unreachable();

// The error for a Strava status outside 200 to 299.
StravaError strava_status_error(std::uint16_t status);

// A reply of Strava, its token endpoint or the broker: the JSON document of a
// 2xx answer, or the error the rider sees. A request that got no answer, or
// more redirects than allowed, is a lost connection; a 2xx body that could not
// be read in time, was too large or is not JSON is unreadable data.
std::expected<nlohmann::json, StravaError> interpret_strava_reply(
    const std::expected<http_client::HttpReply, http_client::HttpClientError>& result);

}  // namespace torvi::strava
