#include "app/http_client/http_client.hpp"

#include <curl/curl.h>

#include <memory>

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

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Keeps the header lines of the last response only (a 100 Continue comes first).
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * count;
}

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
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle)
    return std::unexpected(HttpClientError{TransportFailure::other, "could not create an HTTP request"});
  CURL* curl = handle.get();

  HttpReply reply;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  for (const auto& header : request.headers) {
    const std::string line = fmt::format("{}: {}", header.name, header.value);
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) {
      return std::unexpected(HttpClientError{TransportFailure::other, "could not build the request headers"});
    }
    (void)header_list.release();
    header_list.reset(extended);
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  if (!options_.use_system_proxy || options_.transport.direct) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!options_.transport.ca_file.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.transport.ca_file.c_str());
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
  if (options_.total_timeout)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
  if (options_.read_timeout) {
    // libcurl has no read deadline as such: a transfer slower than 1 byte/s for that long is cut.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.read_timeout->count()));
  }
  if (options_.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent->c_str());

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return std::unexpected(HttpClientError{
        classify(code), fmt::format("error sending request for url ({}): {}", request.url, detail)});
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<std::uint16_t>(status);
  return reply;
}

std::string status_error_text(std::uint16_t status, const std::string& url) {
  const char* kind = status < 500 ? "client error" : "server error";
  return fmt::format("HTTP status {} ({} {}) for url ({})", kind, status, http_reason_phrase(status), url);
}

}  // namespace torvi::http_client
