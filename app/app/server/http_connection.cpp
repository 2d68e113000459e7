// The connection's decisions about requests it cannot serve: the status for
// each parser error, and the framing refused once a header has parsed.
#include "app/app/server/http_connection.hpp"

#include <algorithm>
#include <vector>

namespace torvi::http {
namespace {

namespace bhttp = boost::beast::http;

std::string_view trim_optional_white_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_chunked(std::string_view coding) { return equals_ignoring_ascii_case(coding, "chunked"); }

}  // namespace

std::optional<std::uint16_t> malformed_request_status(const boost::beast::error_code& ec) {
  // The request line or the fields, the trailer's included; a chunk line too
  // long to hold.
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::short_read || ec == bhttp::error::stale_parser)
    return std::nullopt;
  return 400;  // bad or conflicting Content-Length or Transfer-Encoding, bad syntax, a bad chunk
}

std::optional<std::uint16_t> framing_refusal(const bhttp::request_header<>& header) {
  if (header.count(bhttp::field::host) > 1) return 400;
  // The codings in the order they were applied, over every Transfer-Encoding field.
  std::vector<std::string_view> codings;
  bool transfer_encoding = false;
  for (const auto& field : header) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    transfer_encoding = true;
    std::string_view rest = field.value();
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trim_optional_white_space(rest.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!transfer_encoding) return std::nullopt;
  // Without "chunked" once and last, the body's end cannot be found.
  if (codings.empty() || !is_chunked(codings.back()) ||
      std::count_if(codings.begin(), codings.end(), is_chunked) > 1)
    return 400;
  if (codings.size() > 1) return 501;  // a coding under the chunks this server does not decode
  return std::nullopt;
}

}  // namespace torvi::http
