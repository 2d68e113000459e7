// The body of a GPX import request: the GPX text itself, or a JSON form that
// carries the text and the upload's file name. Pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app/http/api_error.hpp"
#include "app/http_message/http_message.hpp"

namespace torvi::handlers {

// The GPX text and the upload's file name of an import request.
struct GpxImportRequest {
  std::string text;
  std::optional<std::string> file_name;
};

// A Content-Type of exactly "application/json" (up to its first ";") selects
// the JSON form {"gpx": text, "filename": name}; anything else takes the body
// as the GPX text itself, which must be UTF-8.
std::expected<GpxImportRequest, http::ApiError> read_gpx_import_request(const http::HttpHeaders& headers,
                                                                        std::string_view body);

}  // namespace torvi::handlers
