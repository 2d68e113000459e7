// One request as handlers see it: method, target, headers, the peer address
// and a body that is read only on demand, under a size limit the reader
// chooses (so a refused request never has its body read).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/http_message/http_message.hpp"

namespace torvi::http {

enum class BodyError {
  too_large,   // longer than the limit
  malformed,   // the body's framing is broken (a bad chunk)
  unreadable,  // the connection failed while reading
};

using BodyReader =
    std::function<boost::asio::awaitable<std::expected<std::string, BodyError>>(std::size_t limit)>;

// Starts watching the connection for its client going away while the handler
// runs, and gives the token that is then stopped. A handler with long work
// (a download) asks for it; the rest never pay for a watch. A request whose
// body was not read whole gets a token that never stops.
using HangupWatch = std::function<std::stop_token()>;

struct HttpRequest {
  std::string method;  // upper case as sent: "GET", "POST", …
  std::string target;  // the request URI as sent: path and optional query
  HttpHeaders headers;
  boost::asio::ip::address peer;
  BodyReader read_body;
  HangupWatch watch_client;  // empty outside the server (tests of handlers)
};

// The status of the reply of a handler that gave up because its client went
// away: nothing is written or logged, and the connection closes.
inline constexpr std::uint16_t client_gone_status = 0;

// The path of the target without the query; "/" when empty.
std::string_view request_path(std::string_view target);
// The query after the first "?", or none.
std::optional<std::string_view> request_query(std::string_view target);

}  // namespace torvi::http
