// Connecting the rider's Strava account: starting an authorization (the own
// application's page, or the broker's session), finishing it at the callback,
// and storing what a finished authorization brings. The callback compares the
// application it started with against the one stored when it stores: a
// connection never mixes one application's id and secret with another's tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/strava/strava_service.hpp"

namespace torvi::strava {

// The query parameters of the callback.
using CallbackQuery = std::unordered_map<std::string, std::string>;

// Which application a connection belongs to.
struct AppIdentity {
  bool managed = false;
  std::string client_id;
  std::string client_secret;
  static AppIdentity of(const Credentials& c) { return {c.managed, c.client_id, c.client_secret}; }
  bool operator==(const AppIdentity&) const = default;
};

// POST authorize: {"url": the page the rider opens}; 409 without an own
// application or a broker, 502 when the broker answers another address.
boost::asio::awaitable<JsonResult> begin_strava_authorization(StravaService& service,
                                                              std::string redirect_address, bool upload,
                                                              bool activities);

// GET callback: the outcome ("connected", "denied", "expired", ...) or the
// error of a failed exchange or completion.
boost::asio::awaitable<std::expected<std::string, StravaError>> process_strava_callback(
    StravaService& service, std::string redirect_address, CallbackQuery query);

// Stores a finished authorization (state lock held): the token answer, the
// granted scopes, the two requested flags and the broker's client id when the
// broker completed it. `started_with` is the application copied before the
// exchange; when the stored one differs now, nothing is stored: "expired".
std::expected<std::string, StravaError> complete_strava_connection(
    StravaState& state, const StravaConfig& config, const nlohmann::json& answer,
    std::vector<std::string> scopes, bool upload, bool activities,
    const std::optional<std::string>& broker_client_id, const AppIdentity& started_with, std::int64_t now_ms);

// Publishes a callback's outcome to the status document (state lock held).
void record_authorization_outcome(StravaState& state, std::string outcome);

}  // namespace torvi::strava
