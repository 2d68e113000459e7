// The recordings API: the list of recorded rides, the rows of one ride (or of
// the ride in progress, "live") as JSON, its GPX and FIT exports, and the
// download of a raw recording file.
//
// Every route reads files, so `serve_recordings` is a plain blocking function
// for the blocking-task pool. It takes the ride runtime's lock only for short
// copies and never while it scans the folder or reads a ride. Files that are
// sent as they are on disk (raw downloads and the GPX saved with a ride) are
// not read into memory: the reply is a `FileDownload`, an open file and the
// number of bytes to send, which the server sends piece by piece. A long
// ride's JSON-lines log can be far larger than anything else the program
// serves.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "app/app/app_context.hpp"
#include "app/app/http/api_error.hpp"
#include "app/recorder/ride_recorder.hpp"

namespace torvi::handlers {

inline constexpr std::string_view csv_content_type = "text/csv; charset=utf-8";
inline constexpr std::string_view gpx_content_type = "application/gpx+xml; charset=utf-8";
inline constexpr std::string_view jsonl_content_type = "application/x-ndjson; charset=utf-8";
inline constexpr std::string_view fit_content_type = "application/vnd.ant.fit";

// A reply of status 200 whose body is a file: the first `file_length` bytes of
// the open file, then `tail` (the lines the recorder still buffers for the
// session's own JSON-lines log, copied under the lock, so the download holds
// everything received so far). The length is fixed when the file is opened,
// so a log that grows meanwhile is still sent consistently.
class FileDownload {
 public:
  FileDownload(recorder::FileHandle file, std::uint64_t file_length, std::string tail,
               std::string content_type, std::string file_name);

  std::string_view content_type() const { return content_type_; }
  std::string_view file_name() const { return file_name_; }
  // Total body length, for Content-Length.
  std::uint64_t size() const { return file_length_ + tail_.size(); }
  // Content-Type and the attachment's Content-Disposition, as `download_response` writes them.
  http::HttpHeaders headers() const;
  // Copies the next piece of the body into `buffer`: the byte count, 0 once
  // everything is sent, or the read error (a file cut short counts as one).
  std::expected<std::size_t, std::error_code> read(std::span<char> buffer);

 private:
  recorder::FileHandle file_;
  std::uint64_t file_length_;
  std::uint64_t offset_ = 0;  // bytes of the body already read
  std::string tail_;
  std::string content_type_;
  std::string file_name_;
};

using RecordingsReply = std::variant<http::HttpResponse, FileDownload>;

// The views of the recordings API; `other` is any other path below it.
enum class RecordingsView : std::uint8_t { list, download, data, gpx, fit, other };

// One view with the query value `file` (percent-decoded; none when absent).
// Blocking. Malformed names are refused with a bare 400 before any file is
// touched; `other` gets a bare 404.
std::expected<RecordingsReply, http::ApiError> serve_recordings(const app::AppContext& context,
                                                                RecordingsView view,
                                                                const std::optional<std::string>& file);

// Reads the whole body of a download in pieces of `piece` bytes (tests and
// callers without a streaming body).
std::expected<std::string, std::error_code> read_whole_download(FileDownload& download,
                                                                std::size_t piece = 65536);

}  // namespace torvi::handlers
