// The texts a client controls before any route runs, on arbitrary bytes: the
// Host header (parsed as a URI authority and checked against the allowed
// hosts) and the query of the target (decoded as a form). Neither may crash;
// a host name comes back lower-cased, and every decoded key
// and value is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "app/app/http/query_text.hpp"
#include "app/app/http/request_host.hpp"
#include "app/support/utf8.hpp"

using namespace torvi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto host = http::request_host(text)) {
    for (const char c : *host) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
    (void)http::is_allowed_host(*host);
  }
  (void)http::is_local_request(text, boost::asio::ip::address_v4::loopback());

  for (const auto& [key, value] : http::parse_query(text)) {
    if (!is_valid_utf8(key) || !is_valid_utf8(value)) __builtin_trap();
  }
  return 0;
}
