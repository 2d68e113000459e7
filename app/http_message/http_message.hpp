// Plain HTTP messages, shared by the local server's handlers and the outbound
// HTTP client. The server engine converts to and from these at the
// connection, so handlers and their tests stay free of it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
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

// A body the server sends piece by piece (a large file, or a document written
// as it is sent): its total length when known beforehand (else it goes out in
// chunks) and a reader that fills the next piece, giving 0 once everything is read.
struct StreamedBody {
  std::optional<std::uint64_t> size;
  std::function<std::expected<std::size_t, std::error_code>(std::span<char>)> read;
};

// A reply body: bytes compiled into the program, an owned buffer, or a stream.
class ResponseBody {
 public:
  ResponseBody() = default;
  static ResponseBody fixed(std::string_view bytes) { return ResponseBody(bytes); }
  static ResponseBody owned(std::string bytes) { return ResponseBody(std::move(bytes)); }
  static ResponseBody streamed(StreamedBody body) {
    ResponseBody result;
    result.bytes_ = std::make_shared<StreamedBody>(std::move(body));
    return result;
  }
  // The bytes of a fixed or owned body; empty for a stream.
  std::string_view view() const {
    if (const auto* fixed = std::get_if<std::string_view>(&bytes_)) return *fixed;
    if (const auto* owned = std::get_if<std::string>(&bytes_)) return *owned;
    return {};
  }
  // The stream, or nullptr for a body held in memory.
  StreamedBody* stream() const {
    const auto* streamed = std::get_if<std::shared_ptr<StreamedBody>>(&bytes_);
    return streamed != nullptr ? streamed->get() : nullptr;
  }

 private:
  explicit ResponseBody(std::string_view bytes) : bytes_(bytes) {}
  explicit ResponseBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::variant<std::string_view, std::string, std::shared_ptr<StreamedBody>> bytes_;
};

struct HttpResponse {
  std::uint16_t status = 200;
  HttpHeaders headers;
  ResponseBody body;
};

// The first header named `name` (case-insensitive) when its value is all
// visible ASCII or tabs; none otherwise.
std::optional<std::string_view> header_value_str(const HttpHeaders& headers, std::string_view name);

}  // namespace torvi::http
