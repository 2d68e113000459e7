/*
 * Lets libcurl parse the text once, then reads the pieces back from that one parsed handle into
 * plain strings. A failure in parsing or in a required piece gives no result, while an absent
 * port, user or password is a normal outcome.
 */
#include "app/http_client/url_parts.hpp"

#include <curl/curl.h>

#include <memory>

#include "app/support/ascii.hpp"

namespace torvi::http_client {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

}  // namespace

std::optional<UrlParts> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  const std::string owned(text);
  // Blanks and line breaks are refused anywhere in the text, also at its ends, before the parser
  // sees it.
  if (!url || owned.find_first_of(" \t\r\n") != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  auto normalized = part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!scheme || !host || !normalized) return std::nullopt;
  // With https, port 443 gives no `port` and 8443 gives "8443". A password without a user name
  // still sets `has_user`.
  UrlParts parts{.scheme = ascii_lowercase(*scheme),
                 .host = ascii_lowercase(*host),
                 .port = part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT),
                 .has_user = part(url.get(), CURLUPART_USER).has_value() ||
                             part(url.get(), CURLUPART_PASSWORD).has_value(),
                 .path = part(url.get(), CURLUPART_PATH).value_or("/"),
                 .normalized = std::move(*normalized)};
  return parts;
}

}  // namespace torvi::http_client
