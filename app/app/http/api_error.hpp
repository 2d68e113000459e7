// The error value of every API handler and the response builders shared by
// the handlers. An ApiError's message is a fixed Chinese sentence shown to the
// rider verbatim; rendering it into a reply happens in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/http_message/http_message.hpp"

namespace torvi::http {

// What an error says of the command it answers, so that the page knows
// whether to tell a failure or to wait for the command's change. A refusal,
// and a failure that came before anything changed, carried nothing out: the
// body has no "fate". The others are named there: a failure after part of
// the command took effect may have acted, and a command sent again under the
// id of one already taken (`app::CarriedOutCommands`) is under way or was
// carried out.
enum class CommandFate : std::uint8_t { not_carried_out, may_have_acted, under_way, carried_out };

// The body's "fate" of a fate other than `not_carried_out`.
std::string_view command_fate_text(CommandFate fate);

struct ApiError {
  std::string_view message;  // a constant of the program, or a sentence that lives as long
  std::uint16_t status;      // 4xx or 5xx
  CommandFate fate = CommandFate::not_carried_out;
};

// Disk work (a long ride's save) still held the ride's files when a request
// gave up waiting for them: the command was not carried out.
inline constexpr ApiError ride_files_busy{"正在写入骑行记录文件，请稍后再试。", 503};

// Maps a local file error: not found → 404 "找不到记录文件。"; anything else is
// logged and becomes 500 "本地文件无法读取或保存。".
ApiError local_storage_error(const std::error_code& error);
// The same, with the file that failed named in the log; a file the rider can
// end the refusal of (`replacement_refusal`: a damage that could not be kept,
// a file that could not be read, a folder in its place, one changed on disk
// meanwhile; a file read refused as no regular file) is named in the reply
// too, with why and what to do about it; so is a save that reached the file
// but whose folder could not be flushed (`unflushed_folder_notice`).
ApiError local_storage_error(const std::error_code& error, std::string_view path);
// The same for a save or a deletion of the file at `path`: a folder it lies
// in that cannot be written is named in the reply too (`unwritable_folder_refusal`).
ApiError local_save_error(const std::error_code& error, std::string_view path);

// Renders an error as {"message": …} with its status, and its fate unless it
// carried nothing out (logged at debug level).
HttpResponse render_api_error(const ApiError& error);

// 200 replies with one Content-Type header: embedded files and the pairing page.
HttpResponse asset_response(std::string_view body, std::string_view content_type);
HttpResponse page_response(std::string_view body, std::string_view content_type);

// 200 reply for a file download; with a file name, an attachment disposition.
HttpResponse download_response(std::string body, std::string_view content_type,
                               std::optional<std::string_view> file_name);

// A reply with only a status: refusals such as 403, 404 and 405.
HttpResponse empty_response(std::uint16_t status);

// A compact JSON reply with status 200 and Content-Type "application/json".
HttpResponse json_response(std::string json_text);

}  // namespace torvi::http
