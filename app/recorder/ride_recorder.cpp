#include "app/recorder/ride_recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "app/recorder/parked_rides.hpp"
#include "app/sensors/live_metrics.hpp"
#include "app/support/json_null.hpp"
#include "app/support/json_text.hpp"
#include "app/support/log.hpp"
#include "app/support/number_text.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::recorder {
namespace {

constexpr std::string_view log_target = "torvi::recorder";

// The text of the rows a restored ride keeps in memory: a recorded row names
// its workout in a few dozen bytes, so only a damaged file comes near this.
constexpr std::size_t max_restored_text_bytes = std::size_t{16} * 1024 * 1024;

std::size_t row_text_bytes(const RideRow& row) {
  std::size_t bytes = 0;
  for (const auto* text : {&row.workout_id, &row.workout_name, &row.workout_stage}) {
    if (*text) bytes += (*text)->size();
  }
  return bytes;
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Runs lent disk work; memory that runs out on the way (a long ride's GPX)
// fails that work like a refused write, instead of ending the process.
template <class Work>
std::expected<void, std::error_code> out_of_memory_as_error(Work&& work) {
  try {
    std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  return {};
}

// The length of the file up to and including its last line feed: what is left
// of an appended text file once a torn last line is dropped.
std::expected<std::uint64_t, std::error_code> complete_length(const std::filesystem::path& path,
                                                              std::uint64_t size) {
  auto opened = open_ride_file(path);
  if (!opened) return std::unexpected(opened.error());
  const FileHandle& reader = opened->file;
  std::array<char, 4096> chunk{};
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t begin = end > chunk.size() ? end - chunk.size() : 0;
    const ssize_t n = ::pread(reader.get(), chunk.data(), end - begin, static_cast<off_t>(begin));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (static_cast<std::uint64_t>(n) != end - begin)
      return std::unexpected(std::make_error_code(std::errc::io_error));
    for (std::uint64_t i = end - begin; i > 0; --i) {
      if (chunk[i - 1] == '\n') return begin + i;
    }
    end = begin;
  }
  return 0;
}

struct OpenedAppend {
  FileHandle file;
  std::uint64_t length = 0;
};

// Opens a text file for appending (0666 before the mask) and cuts a torn last
// line, so the next write starts on a line of its own. Only a regular file:
// a FIFO in its place would block the open or every write. A file just made
// has its name synced into its folder, so that a power cut keeps the file.
std::expected<OpenedAppend, std::error_code> open_append(const FileCalls& calls,
                                                         const std::filesystem::path& path) {
  FileHandle file(calls.open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (file.get() < 0) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_regular_file());
  std::uint64_t length = static_cast<std::uint64_t>(info.st_size);
  if (length == 0) {
    if (auto synced = sync_parent_folder(path, calls); !synced) return std::unexpected(synced.error());
  } else {
    auto complete = complete_length(path, length);
    if (!complete) return std::unexpected(complete.error());
    if (*complete != length) {
      if (::ftruncate(file.get(), static_cast<off_t>(*complete)) != 0) return std::unexpected(last_error());
      length = *complete;
    }
  }
  return OpenedAppend{std::move(file), length};
}

// Appends `text` whole or not at all: a failed write is cut back to
// `good_length`. When even that fails the handle is dropped, and the next open
// cuts the torn line.
std::expected<void, std::error_code> append_whole(const FileCalls& calls, FileHandle& file,
                                                  std::uint64_t& good_length, std::string_view text) {
  auto written = write_all(calls, file.get(), text);
  if (!written) {
    if (::ftruncate(file.get(), static_cast<off_t>(good_length)) != 0) file.reset();
    return written;
  }
  good_length += text.size();
  return {};
}

// Opens the text file at `path` for appending into `file` and `length`.
std::expected<void, std::error_code> open_append_into(const FileCalls& calls,
                                                      const std::filesystem::path& path, FileHandle& file,
                                                      std::uint64_t& length) {
  auto opened = open_append(calls, path);
  if (!opened) return std::unexpected(opened.error());
  file = std::move(opened->file);
  length = opened->length;
  return {};
}

// Held while a ride marks itself in progress and while an earlier run's
// marker is removed away from the ride lock: that removal never takes the
// marker of a ride of this run that the disk took first.
std::mutex ride_marker_changes;

// A ride's files are opened for the first time: the marker names its session
// until the ride ends. Without the marker only the note after a restart is
// lost, so a failure is logged and the ride goes on. It is no session file,
// so it is written with the system's calls, not the session's.
void mark_ride_in_progress(const std::filesystem::path& csv_path) {
  const std::filesystem::path marker = csv_path.parent_path() / ride_in_progress_file_name;
  const std::lock_guard changing(ride_marker_changes);
  set_aside_unread_state_file(marker, log_target);
  if (auto written = write_file_atomic(marker, csv_path.stem().string()); !written) {
    TORVI_LOG(warn, log_target, "Could not mark the ride in progress", {"path", marker.string()},
              {"error", written.error().message()});
  }
}

// Opens the session CSV for appending; a new one gets the byte-order mark and
// the header, and the marker of the ride in progress.
std::expected<CsvFile, std::error_code> open_session_csv(const FileCalls& calls,
                                                         const std::filesystem::path& path) {
  CsvFile csv;
  if (auto opened = open_append_into(calls, path, csv.file, csv.good_length); !opened) {
    return std::unexpected(opened.error());
  }
  if (csv.good_length == 0) {
    if (auto head = append_whole(calls, csv.file, csv.good_length, ride_csv_file_head()); !head) {
      return std::unexpected(head.error());
    }
    mark_ride_in_progress(path);
  }
  return csv;
}

// Writes waiting raw-log lines. Lines that could not be written stay for the
// next try (the log holds whole lines only), so a full disk loses none of them
// and the packet count never has to go back; a handle dropped after a failed
// cut is opened again, which cuts the torn line.
std::expected<void, std::error_code> write_raw_lines(const FileCalls& calls,
                                                     const std::filesystem::path& path, FileHandle& file,
                                                     std::uint64_t& good_length, std::string& lines) {
  if (lines.empty()) return {};
  if (file.get() < 0) {
    if (auto opened = open_append_into(calls, path, file, good_length); !opened) return opened;
  }
  auto written = append_whole(calls, file, good_length, lines);
  if (written) lines.clear();
  return written;
}

// Writes the buffered lines of the recorder's raw log.
std::expected<void, std::error_code> flush_raw_log(RideRecorder& recorder) {
  if (!recorder.jsonl) return {};
  JsonlFile& jsonl = *recorder.jsonl;
  return write_raw_lines(*recorder.calls, session_path(recorder, "jsonl"), jsonl.file, jsonl.good_length,
                         jsonl.buffer);
}

// Marks the session's files as failing when a write to them failed: the
// status shows it until a row and the raw log behind it go through again.
std::expected<void, std::error_code> noted(RideRecorder& recorder,
                                           std::expected<void, std::error_code> result) {
  if (!result) recorder.write_failed = true;
  return result;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

std::expected<void, std::error_code> remove_if_present(const FileCalls& calls,
                                                       const std::filesystem::path& path) {
  if (calls.unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::string_view file_work_name(FileWork work) {
  switch (work) {
    case FileWork::ride_row:
      return "the ride tick's row";
    case FileWork::raw_log:
      return "the raw log's write";
    case FileWork::ride_save:
      return "the ride's save";
    case FileWork::session_save:
      return "the session's last save";
  }
  return "disk work";
}

bool file_work_is_long(FileWork work) {
  return work == FileWork::ride_save || work == FileWork::session_save;
}

std::filesystem::path session_path(const RideRecorder& recorder, std::string_view extension) {
  return recorder.data_dir / session_file_name(recorder.session_id, extension);
}

bool session_gpx_saved(const RideRecorder& recorder) { return file_exists(session_path(recorder, "gpx")); }

std::string session_files_text(const RideRecorder& recorder) { return session_path(recorder, "*").string(); }

StartedSession start_recorder_session(const std::filesystem::path& data_dir, std::int64_t unix_ms) {
  for (;;) {
    std::string id = session_id_for(unix_ms);
    bool taken = false;
    for (std::string_view ext : {"csv", "jsonl", "gpx"}) {
      if (file_exists(data_dir / session_file_name(id, ext))) taken = true;
    }
    if (!taken) {
      StartedSession started{RideRecorder{}, unix_ms};
      started.recorder.data_dir = data_dir;
      started.recorder.session_id = std::move(id);
      return started;
    }
    unix_ms += 1000;
  }
}

void accumulate_summary(RideRecorder& recorder, const RideRow& row) {
  RideSummary& s = recorder.summary;
  if (row.power_w) {
    const double p = *row.power_w;
    s.power.add(p);
    recorder.work_j += std::max(p, 0.0);
    s.normalized_power.add(p);
  }
  if (row.heart_rate_bpm) s.heart_rate.add(*row.heart_rate_bpm);
  if (row.cadence_rpm) {
    if (*row.cadence_rpm != 0.0) {
      s.cadence.add(*row.cadence_rpm);
    } else if (!s.cadence.max) {
      s.cadence.max = 0.0;
    }
  }
  if (row.balance_left_pct) s.balance_left.add(*row.balance_left_pct);
  if (row.speed_kmh && *row.speed_kmh > 0.0) s.speed.add(*row.speed_kmh);
}

namespace {

// Takes the files and the waiting lines out of the recorder, which is marked as lending them to `work`.
LentFiles lend_files(RideRecorder& recorder, FileWork work) {
  if (recorder.csv && recorder.csv->file.get() < 0) recorder.csv.reset();
  LentFiles files;
  files.csv = std::exchange(recorder.csv, std::nullopt);
  files.jsonl_absent = !recorder.jsonl;
  if (recorder.jsonl) {
    files.jsonl_file = std::move(recorder.jsonl->file);
    files.jsonl_length = recorder.jsonl->good_length;
    files.raw_lines = std::exchange(recorder.jsonl->buffer, std::string());
  }
  files.csv_path = session_path(recorder, "csv");
  files.jsonl_path = session_path(recorder, "jsonl");
  files.calls = recorder.calls;
  recorder.files_lent = work;
  recorder.lent_line_bytes = files.raw_lines.size();
  return files;
}

// Puts the lent lines that did not go out before those buffered meanwhile,
// in the room the buffer kept for them (`buffer_packet`): the lent work
// writes all of its lines or none.
void put_back_lines(std::string& buffer, std::string& lent) noexcept {
  if (lent.empty()) return;
  if (buffer.empty()) {
    buffer.swap(lent);
    return;
  }
  buffer.insert(0, lent);
}

// Gives the files back without allocating; lines that did not go out come
// before those buffered meanwhile. Closed files stay closed unless lines came
// meanwhile.
void return_files(RideRecorder& recorder, LentFiles& files) noexcept {
  recorder.files_lent.reset();
  recorder.lent_line_bytes = 0;
  recorder.csv = std::move(files.csv);
  const bool log_open = !files.jsonl_absent && !files.closed;
  if (log_open || !files.raw_lines.empty()) {
    if (!recorder.jsonl) recorder.jsonl.emplace();
    recorder.jsonl->file = std::move(files.jsonl_file);
    recorder.jsonl->good_length = files.jsonl_length;
    put_back_lines(recorder.jsonl->buffer, files.raw_lines);
  } else if (files.closed && recorder.jsonl && recorder.jsonl->buffer.empty()) {
    recorder.jsonl.reset();
  }
}

// Opens the lent files that are not open; a new CSV gets its head.
std::expected<void, std::error_code> open_lent_files(LentFiles& files) {
  if (files.jsonl_file.get() < 0) {
    if (auto opened = open_append_into(*files.calls, files.jsonl_path, files.jsonl_file, files.jsonl_length);
        !opened) {
      return opened;
    }
    files.jsonl_absent = false;
  }
  if (files.csv) return {};
  auto csv = open_session_csv(*files.calls, files.csv_path);
  if (!csv) return std::unexpected(csv.error());
  files.csv = std::move(*csv);
  TORVI_LOG(debug, log_target, "Opened ride recording files", {"session_id", files.csv_path.stem().string()});
  return {};
}

// Writes the lent lines to the raw log.
std::expected<void, std::error_code> write_lent_lines(LentFiles& files) {
  return write_raw_lines(*files.calls, files.jsonl_path, files.jsonl_file, files.jsonl_length,
                         files.raw_lines);
}

// Closes the lent files as `close_recording_files` does: the CSV, then the
// raw log once its lines are written; a log that refuses them stays open.
void close_lent_files(LentFiles& files) {
  files.csv.reset();
  files.lines_written = write_lent_lines(files);
  if (!files.lines_written) return;
  files.jsonl_file.reset();
  files.closed = true;
}

// Buffers the raw-log record of one notification of the ride being
// recorded: the start time, the RR intervals and the line.
void buffer_packet(RideRecorder& recorder, const sensors::PacketRecord& packet, std::int64_t now_ms) {
  if (!recorder.jsonl) {
    recorder.jsonl.emplace();
    recorder.jsonl->buffer.reserve(jsonl_buffer_size);
  }
  if (!recorder.start_ms) recorder.start_ms = now_ms;
  for (double rr : packet.accepted_rr) {
    if (recorder.rr_intervals_ms.size() >= max_kept_rr) break;
    recorder.rr_intervals_ms.push_back(rr);
  }
  JsonlFile& jsonl = *recorder.jsonl;
  // While the disk refuses, the lines wait for the ride tick's next try, and
  // while the files are lent for the work that holds them, up to a bound;
  // past it a packet is not logged and not counted.
  if ((recorder.write_failed || recorder.files_lent) && jsonl.buffer.size() >= jsonl_backlog_limit) return;
  // While the files are lent, room stays for their lines to come back in front.
  if (recorder.files_lent)
    jsonl.buffer.reserve(jsonl.buffer.size() + packet.record_text.size() + 1 + recorder.lent_line_bytes);
  jsonl.buffer += packet.record_text;
  jsonl.buffer += '\n';
  recorder.packet_count += 1;
}

// Whether a packet received at `now_ms` belongs to a ride being recorded.
bool records_packets(const RideRecorder& recorder, const sensors::SensorState& sensors, std::int64_t now_ms) {
  return recorder.armed && !recorder.finished && sensors::detect_riding_activity(sensors, now_ms);
}

// For lent work run whole within the caller's hold of the lock: should it
// end without its settle step (an exception), the files come back as it
// left them.
class ReturnedIfAbandoned {
 public:
  ReturnedIfAbandoned(RideRecorder& recorder, LentFiles& files) : recorder_(recorder), files_(files) {}
  ReturnedIfAbandoned(const ReturnedIfAbandoned&) = delete;
  ReturnedIfAbandoned& operator=(const ReturnedIfAbandoned&) = delete;
  ~ReturnedIfAbandoned() {
    if (recorder_.files_lent) return_abandoned_files(recorder_, files_);
  }

 private:
  RideRecorder& recorder_;
  LentFiles& files_;
};

}  // namespace

std::expected<void, std::error_code> open_recording_files(RideRecorder& recorder) {
  LentFiles files = lend_files(recorder, FileWork::ride_row);
  const ReturnedIfAbandoned lent(recorder, files);
  if (auto ran = out_of_memory_as_error([&] { files.opened = open_lent_files(files); }); !ran)
    files.opened = std::unexpected(ran.error());
  return_files(recorder, files);
  return noted(recorder, std::move(files.opened));
}

LentRowWrite lend_row_write(RideRecorder& recorder, RideRow row, const RideCsvExtras& extras) {
  LentRowWrite write;
  // The work including this second, committed only with the row.
  const double work_j = recorder.work_j + (row.power_w ? std::max(*row.power_w, 0.0) : 0.0);
  row.work_kj = round_half_up(work_j / 1000.0, 100.0);
  write.row = std::move(row);
  write.extras = extras;
  write.files = lend_files(recorder, FileWork::ride_row);
  return write;
}

namespace {

void write_row(LentRowWrite& write) {
  LentFiles& files = write.files;
  files.opened = open_lent_files(files);
  if (!files.opened) return;
  // The raw log goes to the disk first: a kill between the two writes never
  // leaves a row whose packets are missing, and a crash loses at most the
  // packets of the second under way.
  files.lines_written = write_lent_lines(files);
  std::string line;
  line.reserve(512);
  append_ride_csv_record(line, write.row, write.extras);
  write.row_written = append_whole(*files.calls, files.csv->file, files.csv->good_length, line);
  if (!write.row_written && files.csv->file.get() < 0) files.csv.reset();
}

}  // namespace

void write_lent_row(LentRowWrite& write) {
  if (auto ran = out_of_memory_as_error([&] { write_row(write); }); !ran)
    write.row_written = std::unexpected(ran.error());
}

std::expected<void, std::error_code> settle_row_write(RideRecorder& recorder, LentRowWrite write) {
  return_files(recorder, write.files);
  if (!write.files.opened) return noted(recorder, std::move(write.files.opened));
  if (!write.files.lines_written) recorder.write_failed = true;
  if (!write.row_written) return noted(recorder, std::move(write.row_written));
  accumulate_summary(recorder, write.row);
  recorder.csv_row_count += 1;
  if (recorder.rows.size() < max_kept_rows) recorder.rows.push_back(std::move(write.row));
  if (!write.files.lines_written) return write.files.lines_written;
  recorder.write_failed = false;
  return {};
}

std::expected<void, std::error_code> append_ride_row(RideRecorder& recorder, RideRow row,
                                                     const RideCsvExtras& extras) {
  LentRowWrite write = lend_row_write(recorder, std::move(row), extras);
  const ReturnedIfAbandoned lent(recorder, write.files);
  write_lent_row(write);
  return settle_row_write(recorder, std::move(write));
}

bool raw_log_write_due(const RideRecorder& recorder) {
  if (recorder.files_lent || recorder.write_failed || !recorder.jsonl) return false;
  const bool open = recorder.jsonl->file.get() >= 0 && recorder.csv && recorder.csv->file.get() >= 0;
  return !open || recorder.jsonl->buffer.size() >= jsonl_buffer_size;
}

LentFiles lend_raw_log(RideRecorder& recorder) { return lend_files(recorder, FileWork::raw_log); }

void write_lent_raw_log(LentFiles& files) {
  const auto ran = out_of_memory_as_error([&] {
    files.opened = open_lent_files(files);
    if (files.opened && files.raw_lines.size() >= jsonl_buffer_size)
      files.lines_written = write_lent_lines(files);
  });
  if (!ran) files.lines_written = std::unexpected(ran.error());
}

std::expected<void, std::error_code> settle_raw_log(RideRecorder& recorder, LentFiles files) {
  return_files(recorder, files);
  if (!files.opened) return noted(recorder, std::move(files.opened));
  return noted(recorder, std::move(files.lines_written));
}

std::expected<void, std::error_code> record_packet(RideRecorder& recorder,
                                                   const sensors::PacketRecord& packet, std::int64_t now_ms,
                                                   bool recording) {
  if (!recording) return {};
  buffer_packet(recorder, packet, now_ms);
  if (!raw_log_write_due(recorder)) return {};
  LentFiles files = lend_raw_log(recorder);
  const ReturnedIfAbandoned lent(recorder, files);
  write_lent_raw_log(files);
  return settle_raw_log(recorder, std::move(files));
}

void ingest_ble_packet(RideRecorder& recorder, sensors::SensorState& sensors,
                       const sensors::BlePacket& packet) {
  const std::optional<sensors::PacketRecord> record = sensors::apply_ble_packet(sensors, packet);
  if (record && records_packets(recorder, sensors, packet.received_at_ms)) {
    buffer_packet(recorder, *record, packet.received_at_ms);
  }
}

std::expected<void, std::error_code> ingest_packet(RideRecorder& recorder, sensors::SensorState& sensors,
                                                   const nlohmann::json& event, std::int64_t now_ms) {
  const std::optional<sensors::PacketRecord> record = sensors::decode_sensor_packet(sensors, event, now_ms);
  if (!record) return {};
  return record_packet(recorder, *record, now_ms, records_packets(recorder, sensors, now_ms));
}

void arm_recording(RideRecorder& recorder) {
  if (recorder.armed) return;
  TORVI_LOG(info, log_target, "Ride recording armed", {"session_id", recorder.session_id});
  recorder.armed = true;
}

std::string write_pending_ride_json(const PendingRide& ride) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["session_id"] = ride.session_id;
  doc["route"] = ride.route;
  doc["started"] = json_or_null<nlohmann::ordered_json>(ride.started);
  doc["packets"] = ride.packets;
  doc["repeat_route"] = ride.repeat_route;
  doc["end_distance"] = finite_or_null<nlohmann::ordered_json>(ride.end_distance);
  return compact_json(doc);
}

std::expected<PendingRide, std::string> parse_pending_ride_json(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) {
    return std::unexpected(parsed.error().message + " at line " + std::to_string(parsed.error().line) +
                           " column " + std::to_string(parsed.error().column));
  }
  const nlohmann::ordered_json& doc = *parsed;
  if (!doc.is_object()) {
    return std::unexpected(std::string("invalid type: ") + doc.type_name() + ", expected struct PendingRide");
  }
  auto member = [&](std::string_view key) -> const nlohmann::ordered_json* {
    const nlohmann::ordered_json* found = nullptr;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it.key() == key) found = &it.value();  // a repeated key: the last one counts
    }
    return found;
  };
  auto wrong = [](std::string_view key, const char* expected) {
    return std::unexpected(std::string("invalid type for field `") + std::string(key) + "`, expected " +
                           expected);
  };
  PendingRide ride;
  for (std::string_view key : {"session_id", "route", "packets", "repeat_route"}) {
    if (!member(key)) return std::unexpected("missing field `" + std::string(key) + "`");
  }
  const auto* session_id = member("session_id");
  if (!session_id->is_string()) return wrong("session_id", "a string");
  ride.session_id = session_id->get<std::string>();
  const auto* route = member("route");
  if (!route->is_string()) return wrong("route", "a string");
  ride.route = route->get<std::string>();
  if (const auto* started = member("started"); started && !started->is_null()) {
    auto value = json_as_i64(*started);
    if (!value) return wrong("started", "i64");
    ride.started = value;
  }
  auto packets = json_as_u64(*member("packets"));
  if (!packets) return wrong("packets", "u64");
  ride.packets = *packets;
  const auto* repeat = member("repeat_route");
  if (!repeat->is_boolean()) return wrong("repeat_route", "a boolean");
  ride.repeat_route = repeat->get<bool>();
  if (const auto* end = member("end_distance"); end && !end->is_null()) {
    auto value = json_as_f64(*end);
    if (!value) return wrong("end_distance", "f64");
    ride.end_distance = value;
  }
  return ride;
}

std::expected<void, std::error_code> close_recording_files(RideRecorder& recorder) {
  // The CSV holds no buffered bytes: every row went to the file whole.
  recorder.csv.reset();
  // Lines that cannot be written keep the raw log open for the next try.
  if (auto flushed = noted(recorder, flush_raw_log(recorder)); !flushed) return flushed;
  recorder.jsonl.reset();
  return {};
}

namespace {

// Whether `record` holds the record of a parked ride other than `session_id`:
// one the program does not know of, since no ride is recorded or finished
// while another is on offer (a restore of the data folder put it there).
bool holds_another_parked_ride(const std::filesystem::path& record, std::string_view session_id) {
  const auto text = read_file(record, max_pending_ride_bytes);
  if (!text) return false;
  const auto ride = parse_pending_ride_json(*text);
  return ride && ride->session_id != session_id;
}

// Keeps such a record under a name of its own, for a later start to offer;
// whether the name is free of it.
bool keep_another_parked_ride(const RideRecorder& recorder) {
  const std::filesystem::path record = recorder.data_dir / pending_ride_file_name;
  if (!holds_another_parked_ride(record, recorder.session_id)) return true;
  const auto kept = keep_parked_record(recorder.data_dir);
  if (kept) {
    TORVI_LOG(warn, log_target, "Kept the record of another parked ride found in the place of this one's",
              {"path", record.string()}, {"to", *kept}, {"session_id", recorder.session_id});
  }
  return kept.has_value();
}

}  // namespace

std::expected<bool, std::error_code> finish_recording(RideRecorder& recorder, std::string_view route_id) {
  if (!recorder.armed) return recorder.pending_save;
  const auto closed = close_recording_files(recorder);
  const PendingRide ride{recorder.session_id,   std::string(route_id), recorder.start_ms,
                         recorder.packet_count, recorder.repeat_route, recorder.end_distance_km};
  const std::filesystem::path record = recorder.data_dir / pending_ride_file_name;
  // A parked ride's record that the start could neither read nor move to a
  // kept name (`find_parked_rides`) keeps its bytes aside as a damage would.
  set_aside_unread_state_file(record, log_target);
  if (!keep_another_parked_ride(recorder)) return std::unexpected(file_changed_meanwhile());
  const auto written = write_file_atomic(record, write_pending_ride_json(ride), *recorder.calls);
  if (!content_in_place(written)) return std::unexpected(written.error());  // the raw log keeps its lines

  // The disk took the parked ride: a raw log that still refuses its last
  // lines does not hold the ride back (the rows are all in the CSV).
  if (!closed && !close_recording_files(recorder)) {
    const auto lines = std::count(recorder.jsonl->buffer.begin(), recorder.jsonl->buffer.end(), '\n');
    TORVI_LOG(warn, log_target, "Could not write the last raw-log lines of the ride",
              {"path", session_path(recorder, "jsonl").string()}, {"lines", lines},
              {"error", closed.error()});
    recorder.jsonl->buffer.clear();
    recorder.jsonl.reset();
  }
  recorder.armed = false;
  recorder.pending_save = true;
  recorder.speed_kmh = 0.0;
  // The parked ride speaks for itself from now on.
  unmark_ride_in_progress(recorder.data_dir);
  TORVI_LOG(info, log_target, "Ride recording ended and is pending save", {"session_id", recorder.session_id},
            {"rows", recorder.rows.size()}, {"packets", recorder.packet_count});
  // Parked as the record says, though its folder may not be on the disk yet.
  if (!written) return std::unexpected(written.error());
  return true;
}

namespace {

LentGpxSave lend_gpx_save(RideRecorder& recorder, FileWork work, GpxBuild build, bool close_without_track) {
  LentGpxSave save;
  save.build = std::move(build);
  save.close_without_track = close_without_track;
  save.gpx_path = session_path(recorder, "gpx");
  save.files = lend_files(recorder, work);
  return save;
}

// Builds the GPX and writes it as it is made, then closes the files.
void write_gpx(LentGpxSave& save) {
  if (save.build) {
    auto text = save.build();
    if (!text) {
      save.written = std::unexpected(text.error());
      return;
    }
    if (*text) {
      auto written = write_file_atomic_pieces(save.gpx_path, **text, *save.files.calls);
      if (!written) {
        save.written = std::unexpected(written.error());
        return;
      }
      save.written = static_cast<std::size_t>(*written);
    } else if (!save.close_without_track) {
      return;
    }
  }
  close_lent_files(save.files);
}

}  // namespace

LentGpxSave lend_session_gpx_save(RideRecorder& recorder, const GpxBuilder& build_gpx) {
  const bool open = !recorder.finished && !recorder.pending_save;
  return lend_gpx_save(recorder, FileWork::session_save, open ? build_gpx(recorder) : GpxBuild(), true);
}

std::optional<LentGpxSave> lend_ride_gpx_save(RideRecorder& recorder, const GpxBuilder& build_gpx) {
  if (recorder.finished) return std::nullopt;
  return lend_gpx_save(recorder, FileWork::ride_save, build_gpx(recorder), false);
}

void write_lent_gpx(LentGpxSave& save) {
  if (auto ran = out_of_memory_as_error([&] { write_gpx(save); }); !ran)
    save.written = std::unexpected(ran.error());
}

void return_abandoned_files(RideRecorder& recorder, LentFiles& files) noexcept {
  return_files(recorder, files);
  recorder.write_failed = true;
}

std::expected<void, std::error_code> settle_session_gpx_save(RideRecorder& recorder, LentGpxSave save) {
  return_files(recorder, save.files);
  if (!save.written) return std::unexpected(save.written.error());
  return noted(recorder, std::move(save.files.lines_written));
}

std::expected<bool, std::error_code> settle_ride_gpx_save(RideRecorder& recorder, LentGpxSave save) {
  return_files(recorder, save.files);
  if (!save.written) return std::unexpected(save.written.error());
  if (!*save.written) return false;
  recorder.finished = true;
  if (auto closed = noted(recorder, std::move(save.files.lines_written)); !closed) {
    return std::unexpected(closed.error());
  }
  TORVI_LOG(debug, log_target, "Saved ride GPX", {"session_id", recorder.session_id},
            {"bytes", **save.written});
  return true;
}

std::expected<void, std::error_code> save_session_gpx(RideRecorder& recorder, const GpxBuilder& build_gpx) {
  LentGpxSave save = lend_session_gpx_save(recorder, build_gpx);
  const ReturnedIfAbandoned lent(recorder, save.files);
  write_lent_gpx(save);
  return settle_session_gpx_save(recorder, std::move(save));
}

std::expected<bool, std::error_code> save_ride_gpx(RideRecorder& recorder, const GpxBuilder& build_gpx) {
  std::optional<LentGpxSave> save = lend_ride_gpx_save(recorder, build_gpx);
  if (!save) return true;
  const ReturnedIfAbandoned lent(recorder, save->files);
  write_lent_gpx(*save);
  return settle_ride_gpx_save(recorder, std::move(*save));
}

std::expected<void, std::error_code> remove_pending_ride(RideRecorder& recorder) {
  if (!keep_another_parked_ride(recorder)) return std::unexpected(file_changed_meanwhile());
  if (auto removed = remove_if_present(*recorder.calls, recorder.data_dir / pending_ride_file_name); !removed)
    return removed;
  recorder.pending_save = false;
  return {};
}

std::expected<void, std::error_code> discard_recording(RideRecorder& recorder) {
  // Lines of a ride being deleted need no flush: a full disk does not keep
  // the rider from discarding.
  if (recorder.jsonl) recorder.jsonl->buffer.clear();
  recorder.jsonl.reset();
  recorder.csv.reset();
  for (std::string_view ext : {"csv", "jsonl", "gpx"}) {
    if (auto removed = remove_if_present(*recorder.calls, session_path(recorder, ext)); !removed)
      return removed;
  }
  recorder.finished = true;
  return remove_pending_ride(recorder);
}

InterruptedRide unreadable_ride(std::string session_id, std::filesystem::path file) {
  InterruptedRide ride{.session_id = std::move(session_id)};
  // A file without read permission still shows its folder entry.
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) {
    ride.unreadable_file_stamp = FileStamp{
        .mtime_ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000,
        .size = static_cast<std::uint64_t>(info.st_size)};
  }
  ride.unreadable_file = std::move(file);
  return ride;
}

std::optional<InterruptedRide> ride_left_in_progress(const std::filesystem::path& data_dir,
                                                     const RideReader& read_ride) {
  const std::filesystem::path marker_path = data_dir / ride_in_progress_file_name;
  auto marker = read_file(marker_path, max_pending_ride_bytes);
  std::string damage;
  if (!marker) {
    if (is_not_found(marker.error())) return std::nullopt;
    if (!is_damage(marker.error())) {
      note_unreadable_data_file(marker_path, marker.error(), log_target);
      return unreadable_ride({}, marker_path);
    }
    damage = marker.error().message();
  } else if (!is_session_id(*marker)) {
    damage = "not a session id";
  }
  if (!damage.empty()) {
    set_aside_damaged_state_file(marker_path, damage, log_target,
                                 "Ignoring a damaged ride-in-progress marker");
    return std::nullopt;
  }
  InterruptedRide ride{.session_id = std::move(*marker)};
  RideRecorder named;
  named.data_dir = data_dir;
  named.session_id = ride.session_id;
  if (session_gpx_saved(named)) return std::nullopt;
  // Only the count and the first instant are needed: the rows stream past.
  const RideRowSink count_row = [&ride](const RideRow& row) {
    if (ride.active_seconds == 0) ride.started_ms = row.timestamp_ms;
    ride.active_seconds += 1;
  };
  const std::filesystem::path csv_path = session_path(named, "csv");
  if (auto counted = read_ride(data_dir, session_file_name(ride.session_id, "csv"), count_row); !counted) {
    if (is_not_found(counted.error())) return std::nullopt;  // nothing was recorded
    TORVI_LOG(warn, log_target, "Could not read the ride left in progress", {"path", csv_path.string()},
              {"error", counted.error()});
    return unreadable_ride(std::move(ride.session_id), csv_path);
  }
  if (ride.active_seconds == 0) return std::nullopt;
  return ride;
}

void unmark_ride_in_progress(const std::filesystem::path& data_dir) {
  const std::filesystem::path marker = data_dir / ride_in_progress_file_name;
  set_aside_unread_state_file(marker, log_target);
  if (auto removed = remove_if_present(system_file_calls(), marker); !removed) {
    TORVI_LOG(warn, log_target, "Could not remove the ride-in-progress marker", {"path", marker.string()},
              {"error", removed.error().message()});
  }
}

bool unmark_earlier_ride(const std::filesystem::path& data_dir, std::string_view earlier_session_id) {
  const std::filesystem::path marker = data_dir / ride_in_progress_file_name;
  const std::lock_guard changing(ride_marker_changes);
  set_aside_unread_state_file(marker, log_target);
  auto named = read_file(marker, max_pending_ride_bytes);
  if (!named && is_not_found(named.error())) return true;
  // A ride of this run that marked itself replaced the earlier marker.
  if (named && *named != earlier_session_id) return true;
  if (auto removed = remove_if_present(system_file_calls(), marker); !removed) {
    TORVI_LOG(warn, log_target, "Could not remove the marker of an earlier run's ride",
              {"path", marker.string()}, {"error", removed.error().message()});
    return false;
  }
  return true;
}

std::expected<std::optional<RestoredRide>, UnrestoredRide> restore_pending_ride(
    const std::filesystem::path& data_dir, const RideReader& read_ride, std::string_view record_name) {
  // Each reason names the file at fault: the metadata or the ride's CSV.
  const std::filesystem::path metadata_path = data_dir / record_name;
  const auto metadata_fault = [&](std::string_view reason, std::error_code read_error) {
    return std::unexpected(UnrestoredRide{.file = metadata_path,
                                          .reason = fmt::format("{}: {}", record_name, reason),
                                          .damaged = !read_error || is_damage(read_error),
                                          .read_error = read_error});
  };
  auto text = read_file(metadata_path, max_pending_ride_bytes);
  if (!text) {
    if (is_not_found(text.error())) return std::nullopt;
    return metadata_fault(text.error().message(), text.error());
  }
  auto pending = parse_pending_ride_json(*text);
  if (!pending) return metadata_fault(pending.error(), {});
  if (!is_session_id(pending->session_id)) return metadata_fault("无效待保存记录编号", {});

  RestoredRide restored{RideRecorder{}, pending->route};
  RideRecorder& recorder = restored.recorder;
  recorder.data_dir = data_dir;
  recorder.session_id = pending->session_id;
  const std::filesystem::path csv_path = session_path(recorder, "csv");
  const auto csv_fault = [&](const std::error_code& error) {
    return std::unexpected(UnrestoredRide{.file = csv_path,
                                          .reason = fmt::format("{}: {}", csv_path.string(), error.message()),
                                          .damaged = is_damage(error),
                                          .read_error = error,
                                          .session_id = pending->session_id});
  };
  std::error_code status_error;
  const bool csv_exists = std::filesystem::exists(csv_path, status_error);
  if (status_error) return csv_fault(status_error);
  if (csv_exists) {
    // Every row counts in the summary; the first ones stay in memory up to
    // the recorder's caps, as they would have while the ride was recorded.
    std::size_t kept_text_bytes = 0;
    bool keeping = true;
    const RideRowSink add_row = [&](const RideRow& row) {
      accumulate_summary(recorder, row);
      recorder.csv_row_count += 1;
      recorder.total_distance_km = row.total_distance_km.value_or(row.route_km.value_or(0.0));
      if (!keeping) return;
      kept_text_bytes += row_text_bytes(row);
      keeping = recorder.rows.size() < max_kept_rows && kept_text_bytes <= max_restored_text_bytes;
      if (keeping) recorder.rows.push_back(row);
    };
    if (auto read = read_ride(data_dir, session_file_name(recorder.session_id, "csv"), add_row); !read) {
      return csv_fault(read.error());
    }
  }
  recorder.rr_intervals_on_disk = true;
  recorder.start_ms = pending->started;
  recorder.packet_count = pending->packets;
  recorder.repeat_route = pending->repeat_route;
  recorder.end_distance_km = pending->end_distance;
  recorder.pending_save = true;
  TORVI_LOG(info, log_target, "Restored pending ride", {"session_id", recorder.session_id},
            {"rows", recorder.rows.size()});
  return std::optional<RestoredRide>(std::move(restored));
}

}  // namespace torvi::recorder
