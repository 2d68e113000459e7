// The status line and header block of a reply, written as text into a reused
// buffer: every reply goes out as this head and its body in one gathered
// write, without building a header container per reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/http_message/http_message.hpp"

namespace torvi::http {

// Appends "HTTP/1.1 <status> <reason>", the reply's headers in their order
// (repeated names grouped at their first place), then Content-Length (or, for a body of unknown length,
// "Transfer-Encoding: chunked") and, when the connection closes after this reply, "Connection: close", and
// the blank line. The engine owns the framing: a Content-Length, Transfer-Encoding or Connection header of
// the reply itself is left out.
void append_response_head(std::string& out, const HttpResponse& response,
                          std::optional<std::uint64_t> content_length, bool keep_alive);

}  // namespace torvi::http
