/*
 * Runs one blocking libcurl transfer per hop and turns its outcome into a reply, a stream end or a
 * typed error. Both `send` and `stream` go through `send_once`, which ties a fresh handle to a
 * BodySink and a HeadSink on its own stack. libcurl fills these through the callbacks during
 * curl_easy_perform, and they record why a transfer was cut, so that a size limit, a handler's
 * stop and a network failure can be told apart afterwards. `send` alone loops over redirects, with
 * one deadline shared by the hops.
 */
#include "app/http_client/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/support/http_status.hpp"

namespace torvi::http_client {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Where the answer goes: the reply, or a stream's handlers.
struct BodySink {
  std::string* body;
  std::optional<std::size_t> limit;
  const StreamHandlers* stream = nullptr;
  // Counted apart from `body`, which stays empty when the answer is streamed, so the limit holds
  // for both kinds of request.
  std::size_t received = 0;
  bool overflowed = false;
  bool stopped = false;  // a stream handler asked to stop
};

// A connection's socket, close-on-exec, which libcurl's own are not: a
// program the process starts would hold the connection. (Its internal
// wake-up pair has no such hook; a child closes it itself.)
curl_socket_t open_curl_socket(void*, curlsocktype, curl_sockaddr* address) {
  // The flag goes into the socket call itself, so there is no moment at which another thread could
  // start a program that inherits the descriptor.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // The check comes before the piece is kept: with a limit of 10 and 8 bytes received, a piece of
  // 2 is accepted and a piece of 3 is refused whole.
  if (sink.limit && sink.received + n > *sink.limit) {
    sink.overflowed = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink.received += n;
  if (sink.stream == nullptr) {
    sink.body->append(data, n);
  } else if (!sink.stream->piece || !sink.stream->piece(std::string_view(data, n))) {
    // Returning 0 makes libcurl report a write error; this flag lets `send_once` treat it as a
    // wanted end instead of a failure.
    sink.stopped = true;
    return 0;
  }
  return n;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port of an absolute URL (the port as written or the scheme's default).
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  // libcurl allocates the text, so it is copied and then released with curl_free.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

std::optional<std::string> url_origin(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(url.get(), CURLUPART_HOST, 0);
  // Filling in the default port makes equal origins compare equal: https with host Example and no
  // port, and https with host example and port 443, both end in "example:443" once lowered.
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::string origin = *scheme + "://" + *host + ":" + *port;
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// An unparsable target gives false, and so does an unparsable `from`, since an empty optional
// never equals a filled one. As the schemes must match too, a step up from http to https is not
// followed.
bool same_host_https(const std::string& from, const std::string& to) {
  const auto target = url_origin(to);
  return target && target->starts_with("https://") && target == url_origin(from);
}

// Other 3xx answers, such as 304, are not redirects to follow and stay the reply.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct HeadSink {
  HttpHeaders* headers;
  CURL* curl;
  BodySink* body;  // its stream, if any, sees each final head
};

// Keeps the header lines of the last response only (a 100 Continue comes first).
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<HeadSink*>(user);
  auto& headers = *sink.headers;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new head, so the lines of an earlier one, such as an interim answer,
    // are dropped here.
    headers.clear();
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const StreamHandlers* stream = sink.body->stream;
  if (line.empty() && stream != nullptr && stream->head) {  // the end of a head
    long status = 0;
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx heads end with an empty line as well; the test on 200 keeps them from the
    // handler. The status is asked of the handle because the status line is not parsed here.
    if (status >= 200 && !stream->head(static_cast<std::uint16_t>(status), headers)) {
      sink.body->stopped = true;
      return 0;
    }
    return size * count;
  }
  const auto colon = line.find(':');
  // Lines without a colon, such as the empty line that ends a head when nothing is streamed, are
  // accepted but not stored. Returning less than the full size would abort the transfer.
  if (colon == std::string_view::npos) return size * count;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * count;
}

// libcurl calls this at least once a second while a transfer runs, also
// while it waits for data: a non-zero answer aborts the transfer.
int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Sees only what is left once the size limit and cancellation are ruled out. Failures outside the
// listed codes, such as a TLS error, become `other`, with the detail in the message.
TransportFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::timeout;
    default:
      return TransportFailure::other;
  }
}

}  // namespace

void initialise_http_client_library() { curl_global_init(CURL_GLOBAL_DEFAULT); }

std::expected<HttpReply, HttpClientError> HttpClient::send(const HttpRequest& request) const {
  using Clock = std::chrono::steady_clock;
  // A steady clock, so that a change of the system time neither stretches nor shortens the
  // deadline.
  const auto start = Clock::now();
  const bool may_follow = options_.redirects == RedirectRule::same_host_https &&
                          (request.method == "GET" || request.method == "HEAD");
  const auto deadline = request.total_timeout ? request.total_timeout : options_.total_timeout;
  std::string url = request.url;
  // `hops` counts the redirects followed so far: with max_redirects at 10, up to 11 requests go
  // out, and an eleventh redirect that could be followed is the error.
  for (unsigned hops = 0;; ++hops) {
    std::optional<std::chrono::milliseconds> time_left;
    if (deadline) {
      // Each hop gets what the earlier ones left: of 5000 ms, a first hop that took 1200 ms leaves
      // 3800 ms.
      time_left = *deadline - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      // Nothing left must fail here, because libcurl reads a timeout of 0 as no timeout at all.
      if (*time_left <= std::chrono::milliseconds(0)) {
        return std::unexpected(HttpClientError{
            TransportFailure::timeout, fmt::format("error sending request for url ({}): timed out", url)});
      }
    }
    auto hop = send_once(request, url, time_left);
    if (!hop) return std::unexpected(std::move(hop.error()));
    // A redirect that may not be followed is no error: the 3xx answer itself is returned. The
    // target is compared with the current hop's URL, and a followed hop sends the same request
    // headers again.
    if (!may_follow || !is_redirect(hop->reply.status) || hop->redirect_url.empty() ||
        !same_host_https(url, hop->redirect_url)) {
      return std::move(hop->reply);
    }
    if (hops == options_.max_redirects) {
      return std::unexpected(HttpClientError{
          TransportFailure::other,
          fmt::format("error sending request for url ({}): more than {} redirects", request.url, hops)});
    }
    url = std::move(hop->redirect_url);
  }
}

std::expected<StreamEnd, HttpClientError> HttpClient::stream(const HttpRequest& request,
                                                             const StreamHandlers& handlers) const {
  const auto deadline = request.total_timeout ? request.total_timeout : options_.total_timeout;
  // One hop only: a redirect answer reaches the handlers like any other final status.
  auto hop = send_once(request, request.url, deadline, &handlers);
  if (!hop) return std::unexpected(std::move(hop.error()));
  return hop->stopped ? StreamEnd::stopped : StreamEnd::complete;
}

std::expected<HttpClient::Hop, HttpClientError> HttpClient::send_once(
    const HttpRequest& request, const std::string& url, std::optional<std::chrono::milliseconds> time_left,
    const StreamHandlers* stream) const {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle)
    return std::unexpected(HttpClientError{TransportFailure::other, "could not create an HTTP request"});
  CURL* curl = handle.get();

  Hop hop;
  HttpReply& reply = hop.reply;
  // The sinks point into `hop` and at each other, so they must stay in place until
  // curl_easy_perform returns.
  BodySink sink{.body = &reply.body, .limit = options_.max_body_bytes, .stream = stream};
  HeadSink head{.headers = &reply.headers, .curl = curl, .body = &sink};
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  for (const auto& header : request.headers) {
    const std::string line = fmt::format("{}: {}", header.name, header.value);
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    // A failed append leaves the old list intact and still owned by `header_list`, which frees it.
    // Ownership is given up only after success, when `extended` heads the same list.
    if (extended == nullptr) {
      return std::unexpected(HttpClientError{TransportFailure::other, "could not build the request headers"});
    }
    (void)header_list.release();
    header_list.reset(extended);
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_curl_socket);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // This option stops a body whose announced length is over the limit; `collect_body` counts the
  // bytes for one that announces no length.
  if (options_.max_body_bytes) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*options_.max_body_bytes));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by `send`
  // The pattern "*" matches every host, which also overrides proxies named in the environment.
  if (!options_.use_system_proxy || options_.transport.direct) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!options_.transport.ca_file.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.transport.ca_file.c_str());
  // libcurl keeps the pointer and does not copy the list, so it has to outlive the transfer.
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  for (const auto& entry : options_.transport.connect_to) {
    curl_slist* extended = curl_slist_append(connect_to.get(), entry.c_str());
    if (extended == nullptr) {
      return std::unexpected(HttpClientError{TransportFailure::other, "could not build the connect-to list"});
    }
    (void)connect_to.release();
    connect_to.reset(extended);
  }
  if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
  if (options_.connect_timeout)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
  if (time_left) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left->count()));
  if (options_.read_timeout) {
    // libcurl has no read deadline as such: a transfer slower than 1 byte/s for that long is cut.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.read_timeout->count()));
  }
  if (options_.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent->c_str());
  if (request.cancel.stop_possible()) {
    // Progress calls are off by default, and without this `check_cancelled` would never run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.cancel);
  }

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Makes libcurl expect no body; changing just the method word to HEAD would leave it waiting
    // for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the method word; whether a body is sent is settled below.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // An empty POST or PUT comes here too, so that it is sent with a length of zero.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // The bytes are not copied and must stay put during the transfer. The explicit size below lets
    // them contain null bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  hop.stopped = sink.stopped;
  // A stop by a handler also ends with an error code, yet it counts as success.
  if (code != CURLE_OK && !sink.stopped) {
    // Our own limit shows up as a plain write error, so the flag is needed beside libcurl's code.
    const bool too_large = sink.overflowed || code == CURLE_FILESIZE_EXCEEDED;
    const bool cancelled = code == CURLE_ABORTED_BY_CALLBACK && request.cancel.stop_requested();
    const std::string detail = too_large               ? "the response body is too large"
                               : cancelled             ? "cancelled"
                               : error_text[0] != '\0' ? error_text
                                                       : curl_easy_strerror(code);
    const TransportFailure kind = too_large   ? TransportFailure::too_large
                                  : cancelled ? TransportFailure::cancelled
                                              : classify(code);
    return std::unexpected(HttpClientError{kind,
                                           fmt::format("error sending request for url ({}): {}", url, detail),
                                           static_cast<std::uint16_t>(status)});
  }
  reply.status = static_cast<std::uint16_t>(status);
  char* location = nullptr;
  // The string belongs to the handle, so it is copied before the handle is cleaned up on return.
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    hop.redirect_url = location;
  }
  return hop;
}

std::string status_error_text(std::uint16_t status, const std::string& url) {
  // 404 reads as a client error and 503 as a server error; the caller passes only statuses from
  // 400 to 599.
  const char* kind = status < 500 ? "client error" : "server error";
  return fmt::format("HTTP status {} ({} {}) for url ({})", kind, status, http_reason_phrase(status), url);
}

}  // namespace torvi::http_client
