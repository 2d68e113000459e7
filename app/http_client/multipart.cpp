/*
 * Builds a form body in memory in two passes: the first picks a boundary by searching the parts,
 * the second writes each part between boundary lines. The result carries the boundary in its
 * content type, so both strings must be sent together.
 */
#include "app/http_client/multipart.hpp"

#include <string_view>

#include <fmt/format.h>

namespace torvi::http_client {
namespace {

bool occurs_in_parts(const std::vector<FormPart>& parts, std::string_view boundary) {
  for (const auto& part : parts) {
    if (part.data.find(boundary) != std::string::npos) return true;
    if (part.name.find(boundary) != std::string::npos) return true;
    if (part.file_name && part.file_name->find(boundary) != std::string::npos) return true;
  }
  return false;
}

// A quoted header parameter: quotes and line breaks are percent-encoded, as
// browsers send them, so a name cannot break out of its header line.
std::string quoted(std::string_view text) {
  // For example, a"b becomes "a%22b" with its outer quotes.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

MultipartBody encode_multipart(const std::vector<FormPart>& parts) {
  std::string boundary;
  // If a part contains the text ending in 00000000, the next try ends in 00000001. The parts are
  // finite, so a free number turns up.
  for (unsigned n = 0;; ++n) {
    boundary = fmt::format("torvi-form-boundary-{:08x}", n);
    if (!occurs_in_parts(parts, boundary)) break;
  }
  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + quoted(part.name);
    if (part.file_name) body += "; filename=" + quoted(*part.file_name);
    body += "\r\n";
    if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
    body += "\r\n";
    body += part.data;
    // This line break belongs to the boundary that follows, not to the part's data.
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {.content_type = "multipart/form-data; boundary=" + boundary, .body = std::move(body)};
}

}  // namespace torvi::http_client
