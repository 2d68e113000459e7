// Plain HTTP messages for handlers. The server engine converts to and from
// these at the connection, so handlers and their tests stay free of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace torvi::http {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Ordered header multimap: insertion order is kept, names may repeat.
using HttpHeaders = std::vector<HttpHeader>;

// A reply body: either bytes compiled into the program or an owned buffer.
class ResponseBody {
 public:
  ResponseBody() = default;
  static ResponseBody fixed(std::string_view bytes) { return ResponseBody(bytes); }
  static ResponseBody owned(std::string bytes) { return ResponseBody(std::move(bytes)); }
  std::string_view view() const {
    return std::visit([](const auto& b) { return std::string_view(b); }, bytes_);
  }

 private:
  explicit ResponseBody(std::string_view bytes) : bytes_(bytes) {}
  explicit ResponseBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::variant<std::string_view, std::string> bytes_;
};

struct HttpResponse {
  std::uint16_t status = 200;
  HttpHeaders headers;
  ResponseBody body;
};

}  // namespace torvi::http
