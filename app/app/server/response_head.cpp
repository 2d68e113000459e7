/*
 * Builds the head directly at the end of the caller's string, leaving what is already there.
 * Framing comes from the arguments alone, so the head cannot carry two lengths that disagree.
 * Names are compared without regard to ASCII case, both when framing fields are dropped and when
 * repeated ones are grouped.
 */
#include "app/app/server/response_head.hpp"

#include <algorithm>
#include <charconv>

#include <boost/beast/http/status.hpp>

#include "app/support/ascii.hpp"

namespace torvi::http {
namespace {

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

bool framing_field(std::string_view name) {
  return equals_ignoring_ascii_case(name, "content-length") ||
         equals_ignoring_ascii_case(name, "connection") ||
         equals_ignoring_ascii_case(name, "transfer-encoding");
}

bool same_name(const HttpHeader& a, const HttpHeader& b) {
  return equals_ignoring_ascii_case(a.name, b.name);
}

}  // namespace

void append_response_head(std::string& out, const HttpResponse& response,
                          std::optional<std::uint64_t> content_length, bool keep_alive) {
  namespace bhttp = boost::beast::http;
  const unsigned status = response.status;
  // Each `% 10` keeps one digit, so the code is three characters long: 404 gives '4', '0', '4'.
  const char code[] = {char('0' + status / 100 % 10), char('0' + status / 10 % 10), char('0' + status % 10)};
  out.append("HTTP/1.1 ").append(code, sizeof code).append(" ");
  out.append(bhttp::obsolete_reason(bhttp::int_to_status(status))).append("\r\n");
  // Fields of one name go out together, at the place of the first of them,
  // as clients have always received them.
  const HttpHeaders& headers = response.headers;
  for (auto field = headers.begin(); field != headers.end(); ++field) {
    if (framing_field(field->name)) continue;
    // An earlier field of this name has already written the whole group. Set-Cookie, ETag,
    // set-cookie goes out as both cookies, then ETag.
    if (std::any_of(headers.begin(), field, [&](const HttpHeader& h) { return same_name(h, *field); }))
      continue;
    for (auto same = field; same != headers.end(); ++same) {
      if (same_name(*same, *field)) append_field(out, same->name, same->value);
    }
  }
  // A length of zero is still a known length and is written as 0, not as chunked.
  if (content_length) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *content_length).ptr;
    append_field(out, "Content-Length", std::string_view(digits, end - digits));
  } else {
    append_field(out, "Transfer-Encoding", "chunked");
  }
  if (!keep_alive) append_field(out, "Connection", "close");
  out.append("\r\n");
}

}  // namespace torvi::http
