// Absolute URLs taken apart by libcurl's parser, for checks of where an
// address points (scheme, credentials, host, port) before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvi::http_client {

struct UrlParts {
  std::string scheme;               // lower case
  std::string host;                 // lower case
  std::optional<std::string> port;  // as written; none when absent or the scheme's default
  bool has_user = false;            // a user name or a password is given
  std::string path;
  std::string normalized;  // the parser's written form, without a default port
};

// None when the text is not an absolute URL.
std::optional<UrlParts> parse_absolute_url(std::string_view text);

}  // namespace torvi::http_client
