/*
 * Builds the replies the handlers share and turns local file errors into ApiErrors. A file error
 * is first mapped to a status and a sentence, and rendering later makes JSON of it, so the mapping
 * functions log the cause while it is still known. Most builders go through one helper that sets
 * the content type and leaves the status at its default, which the error renderer then overwrites.
 */
#include "app/app/http/api_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/support/files.hpp"
#include "app/support/json_text.hpp"
#include "app/support/log.hpp"

namespace torvi::http {
namespace {

HttpResponse with_content_type(ResponseBody body, std::string_view content_type) {
  HttpResponse response;
  response.headers.push_back({"Content-Type", std::string(content_type)});
  response.body = std::move(body);
  return response;
}

}  // namespace

constexpr ApiError missing_file_error{"找不到记录文件。", 404};
constexpr ApiError storage_failure_error{"本地文件无法读取或保存。", 500};

// A file that is not there is an ordinary answer and is not logged; other errors are, since the
// reply hides their cause.
ApiError local_storage_error(const std::error_code& error) {
  if (is_not_found(error)) return missing_file_error;
  TORVI_LOG(warn, "torvi::app::http", "Local storage operation failed", {"error", error});
  return storage_failure_error;
}

ApiError local_storage_error(const std::error_code& error, std::string_view path) {
  if (is_not_found(error)) return missing_file_error;
  TORVI_LOG(warn, "torvi::app::http", "Local storage operation failed", {"path", path}, {"error", error});
  // The rider can end these: the file at fault is named, with why and what to do.
  if (const auto refusal = replacement_refusal(path, error)) return {*refusal, 500};
  if (const auto notice = unflushed_folder_notice(path, error)) return {*notice, 500};
  if (error == not_a_regular_file()) {
    // The formatted text is a temporary and ApiError holds only a view, so it goes through
    // lasting_refusal instead of straight into the reply.
    return {lasting_refusal(fmt::format("文件 {} 不是普通文件（而是文件夹、管道、设备或系统的特殊文件），"
                                        "程序不读取它。请将它移到别处后重试。",
                                        path)),
            500};
  }
  return storage_failure_error;
}

ApiError local_save_error(const std::error_code& error, std::string_view path) {
  ApiError reply = local_storage_error(error, path);
  // Only the sentence is replaced; the status stays the one chosen above, and the error has been
  // logged already.
  if (const auto refusal = unwritable_folder_refusal(path, error)) reply.message = *refusal;
  return reply;
}

std::string_view command_fate_text(CommandFate fate) {
  switch (fate) {
    case CommandFate::not_carried_out:
      return "not-carried-out";
    case CommandFate::may_have_acted:
      return "may-have-acted";
    case CommandFate::under_way:
      return "under-way";
    case CommandFate::carried_out:
      return "carried-out";
  }
  // Reached only by a value outside the enumeration; it gets the answer that promises neither
  // success nor failure.
  return "may-have-acted";
}

HttpResponse render_api_error(const ApiError& error) {
  TORVI_LOG(debug, "torvi::app::handlers", "API error response", {"status", error.status},
            {"reason", error.message});
  nlohmann::json body = {{"message", std::string(error.message)}};
  // ride_files_busy, for example, has the default fate and renders as a 503 with a message alone,
  // while may_have_acted adds "fate": "may-have-acted".
  if (error.fate != CommandFate::not_carried_out) body["fate"] = std::string(command_fate_text(error.fate));
  HttpResponse response = with_content_type(ResponseBody::owned(compact_json(body)), "application/json");
  response.status = error.status;
  return response;
}

HttpResponse asset_response(std::string_view body, std::string_view content_type) {
  return with_content_type(ResponseBody::fixed(body), content_type);
}

HttpResponse page_response(std::string_view body, std::string_view content_type) {
  return asset_response(body, content_type);
}

HttpResponse download_response(std::string body, std::string_view content_type,
                               std::optional<std::string_view> file_name) {
  HttpResponse response = with_content_type(ResponseBody::owned(std::move(body)), content_type);
  if (file_name) {
    // The name goes between the quotes as it is, so it must contain no quotes or line breaks:
    // ride.gpx gives attachment; filename="ride.gpx". Without a name the header is left out.
    response.headers.push_back(
        {"Content-Disposition", fmt::format("attachment; filename=\"{}\"", *file_name)});
  }
  return response;
}

HttpResponse empty_response(std::uint16_t status) {
  HttpResponse response;
  response.status = status;
  return response;
}

HttpResponse json_response(std::string json_text) {
  return with_content_type(ResponseBody::owned(std::move(json_text)), "application/json");
}

}  // namespace torvi::http
