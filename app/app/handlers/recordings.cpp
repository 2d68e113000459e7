#include "app/app/handlers/recordings.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "app/app/telemetry_reports.hpp"
#include "app/fit/fit_activity.hpp"
#include "app/gpx/gpx_export.hpp"
#include "app/gpx/session_gpx.hpp"
#include "app/history/stored_ride.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/support/files.hpp"
#include "app/support/json_text.hpp"
#include "app/support/json_writer.hpp"
#include "app/support/log.hpp"
#include "app/support/number_text.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/utf8.hpp"

namespace torvi::handlers {
namespace {

namespace fs = std::filesystem;
using http::ApiError;
using http::HttpResponse;
using recorder::RideRow;
using RouteNames = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view no_track_text = "当前记录暂无有效骑行轨迹点";
constexpr std::string_view no_fit_text = "当前记录暂无有效骑行数据";

HttpResponse bare(std::uint16_t status) {
  HttpResponse response;
  response.status = status;
  return response;
}

HttpResponse plain_not_found(std::string_view text) {
  HttpResponse response;
  response.status = 404;
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = http::ResponseBody::fixed(text);
  return response;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// The GPX a save wrote, opened to be sent as it is. It is never parsed, and
// the save of a ride within the bound of the ride files the program parses
// (`open_ride_file`) can write one larger than that bound: it is not held to
// it. Sent a piece at a time at its reader's pace, its length costs the
// program no work.
std::expected<OpenedDataFile, std::error_code> open_saved_gpx(const fs::path& path) {
  return open_ride_file(path, std::nullopt);
}

// Content-Type and the attachment's Content-Disposition, as `download_response` writes them.
http::HttpHeaders attachment_headers(std::string_view content_type, std::string_view file_name) {
  return {{"Content-Type", std::string(content_type)},
          {"Content-Disposition", "attachment; filename=\"" + std::string(file_name) + "\""}};
}

// The library's route of `route_id`, else the default route.
const routes::Route* pick_route(const app::RideRuntime& ride, std::string_view route_id) {
  if (const auto* route = routes::active_route(ride.routes, route_id)) return route;
  return routes::active_route(ride.routes, ride.default_route_id);
}

// What an export of a stored ride needs from the ride state, copied so that
// the document is built after the lock.
struct StoredRideTrack {
  std::optional<routes::Route> route;
  double weight_kg = rider_profile::default_weight_kg;
};

StoredRideTrack copy_stored_ride_track(const app::AppContext& context, std::string_view route_id) {
  StoredRideTrack track;
  auto ride = app::lock_ride_runtime(*context.ride_runtime);
  if (const routes::Route* found = pick_route(*ride, route_id)) track.route = *found;
  track.weight_kg = rider_profile::weight_kg(ride->profile);
  return track;
}

// ---- list ------------------------------------------------------------------

struct CsvFacts {
  std::string route_id;
  std::uint64_t rows = 0;
  // The first counted row's time: when riding began, which can be long after
  // the session (and its name) was made.
  std::optional<std::int64_t> started_ms;
};

// The ride's route (the last row naming a route of the library), its
// readable row count and its first row's time; none when the file cannot be
// opened.
std::optional<CsvFacts> csv_facts(const fs::path& path, const RouteNames& names,
                                  std::string_view default_route_id) {
  auto reader = recorder::CsvReader::open(path, recorder::max_ride_record_bytes);
  if (!reader) return std::nullopt;
  CsvFacts facts{std::string(default_route_id), 0};
  recorder::CsvRecord record;
  auto header = reader->next(record);
  if (!header || !*header) return facts;
  const recorder::CsvHeaderIndex index = recorder::csv_header_index(record);
  while (true) {
    auto more = reader->next(record);
    if (!more || !*more) break;
    // A record that does not parse is not counted.
    if (record.oversized() || !is_valid_utf8(record.text())) continue;
    if (++facts.rows == 1) {
      if (const auto stamp = recorder::csv_field_by_name(index, record, "timestamp_ms"))
        facts.started_ms = parse_int64_text(*stamp);
    }
    const auto route_id = recorder::csv_field_by_name(index, record, "route_id");
    if (route_id && names.contains(*route_id)) facts.route_id = *route_id;
  }
  return facts;
}

struct ListedFile {
  std::string name;
  std::int64_t mtime_ms = 0;
  nlohmann::json entry;
};

RecordingsResult list_recordings(const app::AppContext& context) {
  fs::path data_dir;
  std::string default_route_id;
  RouteNames names;
  std::optional<std::string> hidden_session;
  {
    auto ride = app::lock_ride_runtime(*context.ride_runtime);
    data_dir = ride->data_dir;
    default_route_id = ride->default_route_id;
    for (const auto& [id, route] : ride->routes) names.emplace(id, route.name);
    const auto& rec = ride->recorder;
    if (!rec.finished || rec.pending_save) hidden_session = rec.session_id;
  }

  std::error_code error;
  fs::directory_iterator entries(data_dir, error);
  if (error) return std::unexpected(http::local_storage_error(error, data_dir.string()));
  std::vector<ListedFile> files;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *entries;
    std::string name = utf8_lossy(entry.path().filename().native());
    if (!recorder::is_recording_file_name(name)) continue;
    // The ride in progress or on offer is not listed: its files are not even read.
    if (hidden_session && recorder::session_of_file_name(name) == *hidden_session) continue;
    std::error_code type_error;
    if (!fs::is_regular_file(entry.symlink_status(type_error)) || type_error) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    const std::int64_t mtime_ms = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
    const std::string ext = name.substr(name.rfind('.') + 1);

    nlohmann::json item = {{"ext", ext},
                           {"mtimeMs", mtime_ms},
                           {"name", name},
                           {"size", static_cast<std::uint64_t>(st.st_size)}};
    if (ext == "csv") {
      if (const auto facts = csv_facts(entry.path(), names, default_route_id)) {
        const auto route_name = names.find(facts->route_id);
        item["routeId"] = facts->route_id;
        item["routeName"] = route_name != names.end() ? route_name->second : std::string();
        item["activeSeconds"] = facts->rows;
        if (facts->started_ms) item["startedMs"] = *facts->started_ms;
      }
    }
    files.push_back({std::move(name), mtime_ms, std::move(item)});
  }

  std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
    if (a.mtime_ms != b.mtime_ms) return a.mtime_ms > b.mtime_ms;
    return a.name > b.name;
  });
  nlohmann::json list = nlohmann::json::array();
  for (auto& file : files) list.push_back(std::move(file.entry));
  return http::json_response(compact_json(nlohmann::json{{"files", std::move(list)}}));
}

// ---- rows of one ride --------------------------------------------------------

enum class FileChoice { live, stored, refused };

FileChoice choose_file(const std::optional<std::string>& file) {
  if (!file || *file == "live") return FileChoice::live;
  if (file->ends_with(".csv") && recorder::is_recording_file_name(*file)) return FileChoice::stored;
  return FileChoice::refused;
}

// A ride's CSV opened for its document, with its first row read: a stored
// ride's route is named by that row.
struct OpenedRows {
  history::StoredRideReader reader;
  fs::path csv_path;
  RideRow row;
  std::expected<bool, std::error_code> more;  // whether `row` holds a row
};

std::expected<OpenedRows, ApiError> open_rows(const fs::path& data_dir, std::string_view file,
                                              recorder::RideRowValues values,
                                              history::RrIntervals rr = history::RrIntervals::none) {
  fs::path csv_path = data_dir / file;
  auto reader = history::StoredRideReader::open(data_dir, file, values, rr);
  if (!reader) return std::unexpected(http::local_storage_error(reader.error(), csv_path.string()));
  OpenedRows opened{std::move(*reader), std::move(csv_path), {}, false};
  opened.more = opened.reader.next(opened.row);
  return opened;
}

// Hands `add` the rows not yet handed, the first one included. Read errors name the file.
template <typename Add>
std::expected<void, ApiError> read_rows(OpenedRows& opened, Add&& add) {
  for (auto& more = opened.more; more && *more; more = opened.reader.next(opened.row)) add(opened.row);
  if (!opened.more)
    return std::unexpected(http::local_storage_error(opened.more.error(), opened.csv_path.string()));
  return {};
}

// A text reply written as the server asks for its pieces: `Text::write_more`
// appends the next part and says whether more follows, or the error that ends
// the reply. A part is written only once the text before it has gone, so a
// reply holds about a piece and a part, never the whole text.
template <typename Text>
class TextPieces {
 public:
  explicit TextPieces(Text text) : text_(std::move(text)) {}

  std::expected<std::size_t, std::error_code> read(std::span<char> piece) {
    while (pending_.size() - sent_ < piece.size() && !finished_) {
      // The text already sent makes room; the string keeps its capacity, so
      // the next part goes where the last ones were.
      pending_.erase(0, sent_);
      sent_ = 0;
      const std::expected<bool, std::error_code> more = text_.write_more(pending_);
      if (!more) return std::unexpected(more.error());
      finished_ = !*more;
    }
    const std::size_t n = std::min(piece.size(), pending_.size() - sent_);
    std::copy_n(pending_.data() + sent_, n, piece.data());
    sent_ += n;
    return n;
  }

 private:
  Text text_;
  std::string pending_;   // written and not yet sent from `sent_` on
  std::size_t sent_ = 0;  // bytes of `pending_` already sent
  bool finished_ = false;
};

// A reply of status 200 whose text is written as it is sent, in chunks.
template <typename Text>
HttpResponse streamed_text_reply(Text text, http::HttpHeaders headers) {
  auto pieces = std::make_shared<TextPieces<Text>>(std::move(text));
  HttpResponse response;
  response.headers = std::move(headers);
  response.body = http::ResponseBody::streamed(
      {std::nullopt, [pieces](std::span<char> piece) { return pieces->read(piece); }});
  return response;
}

// The rows document, written as the rows come: file, route, rows, then the
// RR intervals, in the key order of the JSON library's compact form.
// `Source` hands out the rows (`add_rows`) and then the RR intervals a piece
// at a time (`add_rr_intervals`).
template <typename Source>
class RowsDocumentText {
 public:
  RowsDocumentText(Source source, std::string_view file, std::string_view route_id,
                   std::string_view route_name)
      : source_(std::move(source)), file_(file), route_id_(route_id), route_name_(route_name) {}

  std::expected<bool, std::error_code> write_more(std::string& text) {
    constexpr std::size_t rows_per_part = 64;
    TextOut out(text);
    if (!head_written_) {
      head_written_ = true;
      out += "{\"file\":";
      append_json_string(out, file_);
      out += ",\"routeId\":";
      append_json_string(out, route_id_);
      out += ",\"routeName\":";
      append_json_string(out, route_name_);
      out += ",\"rows\":[";
    }
    if (!rows_written_) {
      const auto more = source_.add_rows(rows_per_part, [this, &out](const RideRow& row) {
        if (rows_++ > 0) out += ',';
        recorder::append_ride_row_json(out, row);
      });
      if (!more || *more) {
        out.flush();
        return more;
      }
      rows_written_ = true;
      out += "],\"rrIntervals\":[";
    }
    rr_piece_.clear();
    const bool more_rr = source_.add_rr_intervals(rr_piece_);
    for (const double ms : rr_piece_) {
      if (rr_intervals_++ > 0) out += ',';
      append_json_value(out, ms);
    }
    if (!more_rr) out += "]}";
    out.flush();
    return more_rr;
  }

 private:
  Source source_;
  std::string file_;
  std::string route_id_;
  std::string route_name_;
  bool head_written_ = false;
  bool rows_written_ = false;
  std::size_t rows_ = 0;          // written so far
  std::size_t rr_intervals_ = 0;  // written so far
  std::vector<double> rr_piece_;  // the piece being written, its room kept for the next
};

// The rows of a ride's CSV, read as the document is written.
class CsvRowSource {
 public:
  explicit CsvRowSource(OpenedRows opened) : opened_(std::move(opened)) {}
  // Hands `add` up to `count` rows; whether rows remain, or the read error (logged with the file).
  template <typename Add>
  std::expected<bool, std::error_code> add_rows(std::size_t count, Add&& add) {
    auto& more = opened_.more;
    for (std::size_t i = 0; i < count && more && *more; ++i) {
      add(opened_.row);
      more = opened_.reader.next(opened_.row);
    }
    if (!more) {
      TORVI_LOG(warn, "torvi::app::handlers", "Stopped reading a stored ride part-way",
                {"path", opened_.csv_path.string()}, {"error", more.error()});
      return std::unexpected(more.error());
    }
    return *more;
  }
  // Appends the next piece of the ride's RR intervals; false once there are no more.
  bool add_rr_intervals(std::vector<double>& out) {
    if (!rr_) rr_.emplace(opened_.reader.rr_intervals());
    return rr_->next(out);
  }

 private:
  OpenedRows opened_;
  std::optional<history::StoredRrReader> rr_;  // opened after the last row
};

// The rows the recorder keeps for the ride in progress, read under the ride
// lock a batch at a time instead of copied: the rows are only ever appended
// within a session, and the ride tick waits for one batch at most.
class KeptRowSource {
 public:
  KeptRowSource(std::shared_ptr<app::SharedRideRuntime> runtime, std::string session_id,
                std::optional<std::int64_t> start_ms, std::size_t rows, std::vector<double> rr_intervals)
      : runtime_(std::move(runtime)),
        session_id_(std::move(session_id)),
        start_ms_(start_ms),
        rows_(rows),
        rr_intervals_(std::move(rr_intervals)) {}
  template <typename Add>
  std::expected<bool, std::error_code> add_rows(std::size_t count, Add&& add) {
    auto ride = app::lock_ride_runtime(*runtime_);
    const recorder::RideRecorder& rec = ride->recorder;
    // Another session, or fewer rows than when the reply began: the ride was reset meanwhile.
    if (rec.session_id != session_id_ || rec.start_ms != start_ms_ || rec.rows.size() < rows_) {
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    const std::size_t end = std::min(rows_, next_ + count);
    for (; next_ < end; ++next_) add(rec.rows[next_]);
    return next_ < rows_;
  }
  // The copied RR intervals, all in one piece: the recorder keeps at most `recorder::max_kept_rr`.
  bool add_rr_intervals(std::vector<double>& out) {
    out.swap(rr_intervals_);
    return false;
  }

 private:
  std::shared_ptr<app::SharedRideRuntime> runtime_;
  std::string session_id_;
  std::optional<std::int64_t> start_ms_;
  std::size_t rows_;  // kept when the reply began
  std::vector<double> rr_intervals_;
  std::size_t next_ = 0;
};

// The rows document's reply, sent in chunks as it is written.
template <typename Source>
HttpResponse rows_document_reply(Source source, std::string_view file, std::string_view route_id,
                                 std::string_view route_name) {
  return streamed_text_reply(RowsDocumentText<Source>(std::move(source), file, route_id, route_name),
                             {{"Content-Type", "application/json"}});
}

// The ride in progress. Its rows come from memory when the recorder holds
// every row and its RR intervals (a restored ride's stay in its raw log; and,
// with `file_when_finished`, the ride is not finished): copied
// for an export, only counted for the rows document, which reads them under
// the lock as it is written; else they are read back from the session CSV.
struct LiveRide {
  fs::path data_dir;
  std::string session_id;
  bool finished = false;
  bool from_file = false;
  std::vector<RideRow> rows;  // copied only for the exports
  std::size_t kept_rows = 0;
  std::optional<std::int64_t> start_ms;
  std::vector<double> rr_intervals;
  std::string active_route_id;
  std::string active_route_name;
  std::optional<routes::Route> route;  // copied only for the exports
  double weight_kg = rider_profile::default_weight_kg;
};

LiveRide copy_live_ride(const app::AppContext& context, bool file_when_finished, bool for_export) {
  LiveRide live;
  auto ride = app::lock_ride_runtime(*context.ride_runtime);
  const recorder::RideRecorder& rec = ride->recorder;
  live.data_dir = ride->data_dir;
  live.session_id = rec.session_id;
  live.finished = rec.finished;
  const bool incomplete = rec.csv_row_count > rec.rows.size();
  live.from_file = incomplete || rec.rr_intervals_on_disk || (file_when_finished && rec.finished);
  if (!live.from_file) {
    if (for_export) live.rows = rec.rows;
    live.kept_rows = rec.rows.size();
    live.start_ms = rec.start_ms;
    live.rr_intervals = rec.rr_intervals_ms;
  }
  live.active_route_id = ride->active_route_id;
  if (const auto* route = pick_route(*ride, ride->active_route_id)) {
    live.active_route_name = route->name;
    if (for_export) live.route = *route;
  }
  live.weight_kg = rider_profile::weight_kg(ride->profile);
  return live;
}

struct StoredInputs {
  fs::path data_dir;
  std::string default_route_id;
};

StoredInputs copy_stored_inputs(const app::AppContext& context) {
  auto ride = app::lock_ride_runtime(*context.ride_runtime);
  return {ride->data_dir, ride->default_route_id};
}

RecordingsResult ride_data(const app::AppContext& context, FileChoice choice,
                           const std::optional<std::string>& file) {
  context.begin_section("ride review");
  if (choice == FileChoice::stored) {
    const StoredInputs inputs = copy_stored_inputs(context);
    auto opened =
        open_rows(inputs.data_dir, *file, recorder::RideRowValues::all, history::RrIntervals::wanted);
    if (!opened) return std::unexpected(opened.error());
    std::string route_id = opened->reader.first_route_id().value_or(inputs.default_route_id);
    std::string route_name;
    {
      auto ride = app::lock_ride_runtime(*context.ride_runtime);
      if (const routes::Route* route = pick_route(*ride, route_id)) {
        route_id = route->id;
        route_name = route->name;
      }
    }
    return rows_document_reply(CsvRowSource(std::move(*opened)), *file, route_id, route_name);
  }
  LiveRide live = copy_live_ride(context, false, false);
  const std::string file_name = recorder::session_file_name(live.session_id, "csv");
  if (live.from_file) {
    auto opened =
        open_rows(live.data_dir, file_name, recorder::RideRowValues::all, history::RrIntervals::wanted);
    if (!opened) return std::unexpected(opened.error());
    return rows_document_reply(CsvRowSource(std::move(*opened)), file_name, live.active_route_id,
                               live.active_route_name);
  }
  KeptRowSource kept(context.ride_runtime, live.session_id, live.start_ms, live.kept_rows,
                     std::move(live.rr_intervals));
  return rows_document_reply(std::move(kept), file_name, live.active_route_id, live.active_route_name);
}

// ---- exports -----------------------------------------------------------------

// The GPX written when the ride was saved, sent from disk as a download is;
// none when there is none.
std::expected<std::optional<FileDownload>, ApiError> saved_gpx(const fs::path& path, std::string name,
                                                               bool missing_is_error) {
  auto opened = open_saved_gpx(path);
  if (!opened) {
    if (is_not_found(opened.error()) && !missing_is_error) return std::nullopt;
    return std::unexpected(http::local_storage_error(opened.error(), path.string()));
  }
  return FileDownload(std::move(opened->file), opened->size, {}, std::string(gpx_content_type),
                      std::move(name));
}

// At most the rows of a ride's CSV (a recorded row takes well over 100
// bytes), for sizing what is built from them; 0 when its size is unknown.
std::size_t row_count_bound(const fs::path& csv_path) {
  std::error_code size_error;
  const std::uint64_t csv_bytes = fs::file_size(csv_path, size_error);
  if (size_error) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(csv_bytes / 100, 1u << 24));
}

// The GPX of a ride's CSV: its rows read to choose the pass to write, and a
// long ride's again as the reply is written.
std::expected<std::optional<gpx::RideGpxText>, ApiError> csv_gpx(const fs::path& data_dir,
                                                                 std::string_view file, routes::Route route,
                                                                 std::string_view session_id,
                                                                 double weight_kg) {
  auto text = gpx::RideGpxText::open(gpx::stored_ride_rows(data_dir, std::string(file)), std::move(route),
                                     session_id, weight_kg, row_count_bound(data_dir / file));
  if (!text) return std::unexpected(http::local_storage_error(text.error(), (data_dir / file).string()));
  return std::move(*text);
}

// The GPX text as the parts of a reply: about 70 KB each.
struct GpxTextParts {
  gpx::RideGpxText text;
  std::expected<bool, std::error_code> write_more(std::string& out) { return text.write_more(out, 256); }
};

// The FIT file of a ride's CSV, encoded as its rows are read.
std::expected<std::optional<std::string>, ApiError> csv_fit(OpenedRows& opened, const routes::Route& route,
                                                            std::string_view session_id, double weight_kg) {
  fit::FitActivityWriter writer(route, session_id, weight_kg, row_count_bound(opened.csv_path));
  auto read = read_rows(opened, [&writer](const RideRow& row) { writer.add(row); });
  if (!read) return std::unexpected(read.error());
  return std::move(writer).finish();
}

RecordingsResult gpx_export(const app::AppContext& context, FileChoice choice,
                            const std::optional<std::string>& file) {
  std::optional<gpx::RideGpxText> text;
  std::string name;
  if (choice == FileChoice::stored) {
    const StoredInputs inputs = copy_stored_inputs(context);
    const std::string session_id(recorder::trim_csv_suffix(*file));
    name = session_id + ".gpx";
    auto saved = saved_gpx(inputs.data_dir / name, name, false);
    if (!saved) return std::unexpected(saved.error());
    if (*saved) {
      app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::export_gpx);
      return std::move(**saved);
    }
    auto opened = open_rows(inputs.data_dir, *file, recorder::RideRowValues::exported);
    if (!opened) return std::unexpected(opened.error());
    StoredRideTrack track =
        copy_stored_ride_track(context, opened->reader.first_route_id().value_or(inputs.default_route_id));
    if (track.route) {
      auto built = csv_gpx(inputs.data_dir, *file, std::move(*track.route), session_id, track.weight_kg);
      if (!built) return std::unexpected(built.error());
      text = std::move(*built);
    }
  } else {
    // A finished ride's export is its saved file, so its rows are not copied.
    LiveRide live = copy_live_ride(context, true, true);
    name = recorder::session_file_name(live.session_id, "gpx");
    if (live.finished) {
      auto saved = saved_gpx(live.data_dir / name, name, true);
      if (!saved) return std::unexpected(saved.error());
      app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::export_gpx);
      return std::move(**saved);
    }
    if (live.from_file) {
      const std::string csv_name = recorder::session_file_name(live.session_id, "csv");
      auto opened = open_rows(live.data_dir, csv_name, recorder::RideRowValues::exported);
      if (!opened) return std::unexpected(opened.error());
      if (live.route) {
        auto built =
            csv_gpx(live.data_dir, csv_name, std::move(*live.route), live.session_id, live.weight_kg);
        if (!built) return std::unexpected(built.error());
        text = std::move(*built);
      }
    } else if (live.route) {
      text =
          gpx::ride_gpx_text(std::move(live.rows), std::move(*live.route), live.session_id, live.weight_kg);
    }
  }
  if (!text) return plain_not_found(no_track_text);
  app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::export_gpx);
  return streamed_text_reply(GpxTextParts{std::move(*text)}, attachment_headers(gpx_content_type, name));
}

RecordingsResult fit_export(const app::AppContext& context, FileChoice choice,
                            const std::optional<std::string>& file) {
  std::optional<std::string> bytes;
  std::string session_id;
  if (choice == FileChoice::stored) {
    const StoredInputs inputs = copy_stored_inputs(context);
    session_id = std::string(recorder::trim_csv_suffix(*file));
    auto opened = open_rows(inputs.data_dir, *file, recorder::RideRowValues::exported);
    if (!opened) return std::unexpected(opened.error());
    const StoredRideTrack track =
        copy_stored_ride_track(context, opened->reader.first_route_id().value_or(inputs.default_route_id));
    if (track.route) {
      auto encoded = csv_fit(*opened, *track.route, session_id, track.weight_kg);
      if (!encoded) return std::unexpected(encoded.error());
      bytes = std::move(*encoded);
    }
  } else {
    LiveRide live = copy_live_ride(context, true, true);
    session_id = live.session_id;
    if (live.from_file) {
      auto opened = open_rows(live.data_dir, recorder::session_file_name(live.session_id, "csv"),
                              recorder::RideRowValues::exported);
      if (!opened) return std::unexpected(opened.error());
      if (live.route) {
        auto encoded = csv_fit(*opened, *live.route, session_id, live.weight_kg);
        if (!encoded) return std::unexpected(encoded.error());
        bytes = std::move(*encoded);
      }
    } else if (live.route) {
      bytes = fit::write_fit_activity(live.rows, *live.route, session_id, live.weight_kg);
    }
  }
  if (!bytes) return plain_not_found(no_fit_text);
  app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::export_fit);
  return http::download_response(std::move(*bytes), fit_content_type, session_id + ".fit");
}

// ---- raw download --------------------------------------------------------------

RecordingsResult raw_download(const app::AppContext& context, const std::string& file) {
  std::expected<OpenedDataFile, std::error_code> opened;
  std::string tail;
  fs::path path;
  {
    auto ride = app::lock_ride_runtime(*context.ride_runtime);
    const recorder::RideRecorder& rec = ride->recorder;
    // A row write under way would leave its bytes out of the length and its
    // lines out of the buffer: the session's files come back first. No disk
    // work holds another ride's.
    if (recorder::session_of_file_name(file) == rec.session_id) {
      if (!ride.wait_for_files()) return std::unexpected(http::ride_files_busy);
    }
    path = ride->data_dir / file;
    opened = file.ends_with(".gpx") ? open_saved_gpx(path) : open_ride_file(path);
    // The lines the recorder still buffers for the session's own log follow
    // the file's bytes, taken under the same lock as the file's length.
    if (opened && rec.jsonl && file == recorder::session_file_name(rec.session_id, "jsonl")) {
      opened->size = std::min(opened->size, rec.jsonl->good_length);
      tail = rec.jsonl->buffer;
    }
  }
  if (!opened) return std::unexpected(http::local_storage_error(opened.error(), path.string()));

  std::string_view content_type = jsonl_content_type;
  if (file.ends_with(".csv")) {
    content_type = csv_content_type;
    app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::export_csv);
  } else if (file.ends_with(".gpx")) {
    content_type = gpx_content_type;
    app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::export_gpx);
  }
  return FileDownload(std::move(opened->file), opened->size, std::move(tail), std::string(content_type),
                      file);
}

}  // namespace

FileDownload::FileDownload(recorder::FileHandle file, std::uint64_t file_length, std::string tail,
                           std::string content_type, std::string file_name)
    : file_(std::move(file)),
      file_length_(file_length),
      tail_(std::move(tail)),
      content_type_(std::move(content_type)),
      file_name_(std::move(file_name)) {}

http::HttpHeaders FileDownload::headers() const { return attachment_headers(content_type_, file_name_); }

std::expected<std::size_t, std::error_code> FileDownload::read(std::span<char> buffer) {
  if (buffer.empty() || offset_ >= size()) return 0;
  if (offset_ < file_length_) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file_length_ - offset_));
    ssize_t got = -1;
    do {
      got = ::pread(file_.get(), buffer.data(), want, static_cast<off_t>(offset_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(last_error());
    // The file was cut short since it was opened: the promised length cannot be sent.
    if (got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    offset_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
  const std::size_t at = static_cast<std::size_t>(offset_ - file_length_);
  const std::size_t n = std::min(buffer.size(), tail_.size() - at);
  std::copy_n(tail_.data() + at, n, buffer.data());
  offset_ += n;
  return n;
}

RecordingsResult serve_recording_list(const app::AppContext& context) { return list_recordings(context); }

RecordingsResult serve_recording_download(const app::AppContext& context,
                                          const std::optional<std::string>& file) {
  if (!recorder::is_recording_file_name(file.value_or(""))) return bare(400);
  return raw_download(context, *file);
}

RecordingsResult serve_ride_rows(const app::AppContext& context, const std::optional<std::string>& file) {
  const FileChoice choice = choose_file(file);
  if (choice == FileChoice::refused) return bare(400);
  return ride_data(context, choice, file);
}

RecordingsResult serve_ride_gpx(const app::AppContext& context, const std::optional<std::string>& file) {
  const FileChoice choice = choose_file(file);
  if (choice == FileChoice::refused) return bare(400);
  return gpx_export(context, choice, file);
}

RecordingsResult serve_ride_fit(const app::AppContext& context, const std::optional<std::string>& file) {
  const FileChoice choice = choose_file(file);
  if (choice == FileChoice::refused) return bare(400);
  return fit_export(context, choice, file);
}

std::expected<std::string, std::error_code> read_whole_download(FileDownload& download, std::size_t piece) {
  std::string body;
  std::string buffer(std::max<std::size_t>(piece, 1), '\0');
  while (true) {
    auto n = download.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
    body.append(buffer.data(), *n);
  }
}

}  // namespace torvi::handlers
