/*
 * Turns the body of a GPX import into its text and optional file name, or into the 400 that tells
 * what is wrong with it, choosing between the raw and the JSON form by the Content-Type alone.
 */
#include "app/app/handlers/gpx_import_request.hpp"

#include "app/support/json_members.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/utf8.hpp"

namespace torvi::handlers {
namespace {

using http::ApiError;

constexpr ApiError invalid_request{"无效的 GPX 导入请求。", 400};
constexpr ApiError missing_gpx{"缺少 GPX 文件内容。", 400};
constexpr ApiError not_utf8{"GPX 文件必须为 UTF-8 编码。", 400};

}  // namespace

std::expected<GpxImportRequest, ApiError> read_gpx_import_request(const http::HttpHeaders& headers,
                                                                  std::string_view body) {
  const auto content_type = http::header_value_str(headers, "content-type");
  // The comparison is exact, case and spaces included: "application/json;charset=utf-8" selects
  // the JSON form, while "application/json ;charset=utf-8" keeps a space before the semicolon and
  // is read as raw GPX.
  const bool json_form =
      content_type && content_type->substr(0, content_type->find(';')) == "application/json";
  if (!json_form) {
    if (!is_valid_utf8(body)) return std::unexpected(not_utf8);
    return GpxImportRequest{std::string(body), std::nullopt};
  }
  const auto parsed = parse_json_strict(body);
  if (!parsed) return std::unexpected(invalid_request);
  const ordered_json* gpx_text = json_member(*parsed, "gpx");
  if (!gpx_text || !gpx_text->is_string()) return std::unexpected(missing_gpx);
  GpxImportRequest request{gpx_text->get<std::string>(), std::nullopt};
  // A missing filename, or one that is not a string, is no error: the request then carries no
  // name.
  if (const ordered_json* name = json_member(*parsed, "filename"); name && name->is_string()) {
    request.file_name = name->get<std::string>();
  }
  return request;
}

}  // namespace torvi::handlers
