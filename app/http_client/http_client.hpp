// Outbound HTTP over libcurl. Requests are blocking: asynchronous callers run
// them on the blocking pool. One client holds its settings (proxy use,
// deadlines, user agent, redirects); each request gets a fresh easy handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/http_message/http_message.hpp"

namespace torvi::http_client {

using http::HttpHeaders;

// How requests reach the outside world; empty in the shipped program, where
// the system's CA store and name resolution apply.
struct TransportSettings {
  std::string ca_file;                  // PEM file of the only CAs trusted; empty: the system's
  std::vector<std::string> connect_to;  // libcurl connect-to entries "HOST:PORT:TO_HOST:TO_PORT"
  bool direct = false;                  // true: never through a proxy
};

enum class RedirectRule : std::uint8_t {
  none,             // a 3xx answer is the reply
  same_host_https,  // a GET or HEAD follows https redirects to the same host and port; POSTs and
                    // any other target keep the 3xx answer as the reply, so no request body or
                    // credential ever goes elsewhere
};

struct HttpClientOptions {
  bool use_system_proxy = true;  // false: every request goes direct
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::seconds> read_timeout;  // longest wait for more of a response
  std::optional<std::string> user_agent;             // none: libcurl sends no User-Agent
  RedirectRule redirects = RedirectRule::none;
  unsigned max_redirects = 10;                // one more fails the request (TransportFailure::other)
  std::optional<std::size_t> max_body_bytes;  // a longer body, announced or read, fails the request
  TransportSettings transport;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // This request's whole deadline in place of the client's (a large upload needs longer).
  std::optional<std::chrono::milliseconds> total_timeout;
  // A stop request ends the transfer within about a second (TransportFailure::cancelled):
  // the caller that wanted the answer has gone away.
  std::stop_token cancel;
};

struct HttpReply {
  std::uint16_t status = 0;
  HttpHeaders headers;  // names as received; look them up case-insensitively
  std::string body;
};

enum class TransportFailure : std::uint8_t {
  connect,    // the connection could not be established (nothing listens, refused, no route)
  timeout,    // a deadline ran out
  too_large,  // the body is longer than the client's limit
  cancelled,  // the request's stop token was triggered
  other,
};

// What a streamed request does with the answer as it arrives: `head` sees the
// final status and headers before any body byte, `piece` each part of the
// body in order. Either returns false to stop the transfer there; without
// `piece`, the transfer stops once the head has been seen.
struct StreamHandlers {
  std::function<bool(std::uint16_t status, const HttpHeaders& headers)> head;
  std::function<bool(std::string_view piece)> piece;
};

enum class StreamEnd : std::uint8_t {
  complete,  // the whole body arrived
  stopped,   // a handler asked to stop
};

struct HttpClientError {
  TransportFailure kind;
  std::string message;       // English, names the URL
  std::uint16_t status = 0;  // the response's status when its head had arrived, else 0
};

// Called once at process start, before any thread exists.
void initialise_http_client_library();

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  // The total timeout covers every redirect hop together.
  std::expected<HttpReply, HttpClientError> send(const HttpRequest& request) const;
  // Sends the request and hands the answer over piece by piece, never holding
  // the body whole.
  std::expected<StreamEnd, HttpClientError> stream(const HttpRequest& request,
                                                   const StreamHandlers& handlers) const;

 private:
  struct Hop {
    HttpReply reply;
    std::string redirect_url;  // libcurl's absolute form of a 3xx answer's location; empty: none
    bool stopped = false;      // a stream handler ended the transfer
  };
  // With `stream`, the answer goes to its handlers instead of the reply.
  std::expected<Hop, HttpClientError> send_once(const HttpRequest& request, const std::string& url,
                                                std::optional<std::chrono::milliseconds> time_left,
                                                const StreamHandlers* stream = nullptr) const;

  HttpClientOptions options_;
};

// The status error text for a reply of 400 to 599.
std::string status_error_text(std::uint16_t status, const std::string& url);

}  // namespace torvi::http_client
