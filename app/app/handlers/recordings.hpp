// The recordings API: the list of recorded rides, the rows of one ride (or of
// the ride in progress, "live") as JSON, its GPX and FIT exports, and the
// download of a raw recording file; one function per route, which the route
// table calls on the blocking-task pool.
//
// Every route reads files, so each is a plain blocking function. It takes the
// ride runtime's lock only for short copies and never while it scans the
// folder or reads a ride. Files that are sent as they are on disk (raw
// downloads and the GPX saved with a ride) are not read into memory: the reply
// is a `FileDownload`, an open file and the number of bytes to send, which the
// server sends piece by piece. The rows document and a GPX built from the rows
// are written as the server asks for their pieces, into one reused buffer, and
// go out in chunks; a FIT file is encoded whole first, as its header holds its
// length and its end a check over every byte.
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

// The recordings routes, one function each. Blocking. `file` is the query
// value (percent-decoded; none when absent): malformed names are refused with
// a bare 400 before any file is touched; none or "live" is the ride in
// progress where a route has one.
using RecordingsResult = std::expected<RecordingsReply, http::ApiError>;

// The recorded rides, newest first, with each CSV's route, row count and start.
RecordingsResult serve_recording_list(const app::AppContext& context);
// A raw recording file as it is on disk. Only a file of the current session
// waits for the disk work that holds it; one that a save holds is refused.
RecordingsResult serve_recording_download(const app::AppContext& context,
                                          const std::optional<std::string>& file);
// One ride's rows as JSON, written as they are read and sent in chunks.
RecordingsResult serve_ride_rows(const app::AppContext& context, const std::optional<std::string>& file);
// One ride as GPX: the file saved with it, else text written from its points as it is sent.
RecordingsResult serve_ride_gpx(const app::AppContext& context, const std::optional<std::string>& file);
// One ride as a FIT activity, encoded into one buffer (its header needs the size first).
RecordingsResult serve_ride_fit(const app::AppContext& context, const std::optional<std::string>& file);

// Reads the whole body of a download in pieces of `piece` bytes (tests and
// callers without a streaming body).
std::expected<std::string, std::error_code> read_whole_download(FileDownload& download,
                                                                std::size_t piece = 65536);

}  // namespace torvi::handlers
