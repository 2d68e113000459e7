// The ride recorder: one ride session on disk and in memory, and the parked
// ride that waits in "pending-ride.json" for the rider to save or discard it.
//
// A session owns its id ("session-" + local start time), the session CSV (one
// row a second, flushed after every row) and the JSON-lines log of every raw
// Bluetooth notification (buffered up to 8 KiB, written with every row and at
// the close), the rows and RR intervals kept in
// memory (capped), the counters and the running `RideSummary`, and four flags:
// armed → pending save → finished, plus repeat route. Files are opened lazily
// at the first recorded instant, so a ride that never moves leaves nothing.
//
// A CSV row is formatted whole and appended with one write; a failed or short
// write is cut back to the last complete row, so the file never holds half a
// row glued to the next one and the counters, the summary and the file always
// agree. Raw-log lines that the disk refuses stay buffered (up to a bound)
// for the next try, and the recorder is marked as failing until a row and the
// lines before it go through again, so the rider sees it. Every operation
// runs with the ride runtime's lock held by its caller, except the disk work
// of a row write, of the raw log's write (the files' opening and a full
// buffer) and of a GPX save: a `lend_…` step takes the files, the waiting
// lines and what the work needs out under the lock, a `write_lent_…` step
// does the disk work without it, and a `settle_…` step brings the outcome
// back under the lock. While the files are lent, packets are only buffered
// (up to the same bound) and nothing else may touch the files. Lent work
// that runs out of memory fails like a failed write; work that ends without
// its settle step (an exception) gives the files back through
// `return_abandoned_files`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/recorder/ride_csv.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/routes/route.hpp"
#include "app/sensors/sensor_state.hpp"
#include "app/support/files.hpp"
#include "app/support/normalized_power.hpp"

namespace torvi::recorder {

inline constexpr std::size_t max_kept_rows = 28800;  // eight hours at one row a second
inline constexpr std::size_t max_kept_rr = 50000;
inline constexpr std::size_t jsonl_buffer_size = std::size_t{8} * 1024;
// Raw-log lines kept while the disk refuses them: minutes of notifications.
inline constexpr std::size_t jsonl_backlog_limit = std::size_t{1024} * 1024;
inline constexpr std::string_view pending_ride_file_name = "pending-ride.json";
// Names the session whose files were opened and whose ride has not ended
// since, so that a start after a crash or a shutdown mid-ride can tell the
// rider what became of that ride. A plain session id; a small marker only.
inline constexpr std::string_view ride_in_progress_file_name = ".ride-in-progress";
// Six short values; a file this large is damaged.
inline constexpr std::uint64_t max_pending_ride_bytes = std::uint64_t{64} * 1024;

// Sum, count and maximum of one recorded value.
struct SummaryGroup {
  double sum = 0.0;
  std::uint64_t count = 0;
  std::optional<double> max;

  void raise_max(double value) {
    if (!max || value > *max || *max != *max) max = value;
  }
  void add(double value) {
    sum += value;
    count += 1;
    raise_max(value);
  }
};

struct RideSummary {
  SummaryGroup power;
  SummaryGroup heart_rate;
  SummaryGroup cadence;  // zero cadences only set the maximum while none exists
  SummaryGroup balance_left;
  SummaryGroup speed;  // only speeds above 0
  // Of every recorded power as it came, negative ones included.
  NormalizedPowerAccumulator normalized_power;
};

// The disk work that holds a recorder's session files lent.
enum class FileWork : std::uint8_t { ride_row, raw_log, ride_save, session_save };

// The work as a log names it ("the ride tick's row").
std::string_view file_work_name(FileWork work);

// Whether the work may hold the files for long: a save writes a whole GPX,
// seconds on a long ride, so nothing waits for it. A row or a raw-log write
// gives them back within moments.
bool file_work_is_long(FileWork work);

// Threshold estimates of the post-ride analysis: each an estimate object or null.
struct TrainingSuggestions {
  nlohmann::json ftp;
  nlohmann::json max_hr;
};

using torvi::FileHandle;

// The session CSV open for appending. `good_length` is the size of the file up
// to the end of its last complete row.
struct CsvFile {
  FileHandle file;
  std::uint64_t good_length = 0;
};

// The JSON-lines log open for appending, with its unwritten lines.
struct JsonlFile {
  FileHandle file;
  std::uint64_t good_length = 0;
  std::string buffer;

  JsonlFile() = default;
  JsonlFile(JsonlFile&&) noexcept = default;
  JsonlFile& operator=(JsonlFile&&) noexcept = default;
  // Lines still buffered when the writer goes away unflushed are written on a
  // best-effort basis; the explicit close reports errors.
  ~JsonlFile() {
    std::size_t done = 0;
    while (file.get() >= 0 && done < buffer.size()) {
      const ssize_t n = ::write(file.get(), buffer.data() + done, buffer.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
};

struct RideRecorder {
  std::filesystem::path data_dir;
  std::string session_id;
  std::optional<std::int64_t> start_ms;   // first recorded instant (row or packet)
  std::optional<double> end_distance_km;  // total distance at which the ride ends
  RideSummary summary;
  std::optional<CsvFile> csv;           // absent while closed
  std::optional<JsonlFile> jsonl;       // absent while closed
  std::vector<RideRow> rows;            // at most max_kept_rows
  std::vector<double> rr_intervals_ms;  // at most max_kept_rr
  std::optional<TrainingSuggestions> training_suggestions;
  double total_distance_km = 0.0;
  std::uint64_t packet_count = 0;           // lines written to the JSON-lines log
  std::uint64_t csv_row_count = 0;          // rows written to the CSV, also those not kept
  double work_j = 0.0;                      // sum of max(power, 0) over recorded rows
  double speed_kmh = 0.0;                   // the ride's virtual speed
  std::optional<std::string> power_source;  // "trainer" or "power" of the last recorded tick
  bool armed = false;
  bool pending_save = false;
  bool finished = false;
  bool repeat_route = false;
  bool write_failed = false;           // the last write to the session files failed; cleared by a whole row
  std::optional<FileWork> files_lent;  // disk work outside the lock holds the files and the lines
  // The length of the lines lent with the files: the buffer keeps room for
  // them while they are out, so that giving them back never allocates.
  std::size_t lent_line_bytes = 0;
  bool finishing = false;             // a finish of the parked ride is under way: another one is refused
  bool rr_intervals_on_disk = false;  // restored: the RR intervals stay in the raw log until asked for
  const FileCalls* calls = &system_file_calls();  // the write call, replaceable by tests
};

std::filesystem::path session_path(const RideRecorder& recorder, std::string_view extension);
// Whether the session's GPX exists: only a save writes it.
bool session_gpx_saved(const RideRecorder& recorder);
// The session's files as one name for logs ("…/session-….*"), where a failure
// may lie in any of them.
std::string session_files_text(const RideRecorder& recorder);

struct StartedSession {
  RideRecorder recorder;
  std::int64_t start_ms;  // the time its id was made from
};

// A fresh recorder whose id names no existing "csv", "jsonl" or "gpx" file of
// `data_dir`: the time moves on by a second until one is free.
StartedSession start_recorder_session(const std::filesystem::path& data_dir, std::int64_t unix_ms);

// Adds one recorded row to the running summary and its power to the work.
void accumulate_summary(RideRecorder& recorder, const RideRow& row);

// Opens the session's JSON-lines and CSV files when they are not open; a new
// CSV gets the byte-order mark and header. A CSV whose last row was torn (a
// crash mid-write) is cut back to its last complete row first.
std::expected<void, std::error_code> open_recording_files(RideRecorder& recorder);

// Writes the buffered lines of the JSON-lines log, then appends one row
// (without `work_kj`, which is set here) as one CSV record. Only once the
// record is wholly in the file are the summary, the work, the row count and
// the kept rows updated; on failure the file is cut back to its last complete
// row and the error returned. A failure of the log alone is returned with the
// row already in.
std::expected<void, std::error_code> append_ride_row(RideRecorder& recorder, RideRow row,
                                                     const RideCsvExtras& extras);

// The session files and the raw log's waiting lines out of the recorder for
// disk work without the ride lock, and the outcome of each step.
struct LentFiles {
  std::optional<CsvFile> csv;  // absent: opened by a row write or the raw log's write
  bool jsonl_absent = false;   // the recorder held no raw log: it gets one back once opened or with lines
  FileHandle jsonl_file;
  std::uint64_t jsonl_length = 0;
  std::string raw_lines;  // the raw log's waiting lines
  bool closed = false;    // the work closed the files: they stay closed
  std::filesystem::path csv_path;
  std::filesystem::path jsonl_path;
  const FileCalls* calls = nullptr;
  std::expected<void, std::error_code> opened;
  std::expected<void, std::error_code> lines_written;
};

// A row on its way to the disk outside the ride lock: the row, the files and
// the lines written before it.
struct LentRowWrite {
  LentFiles files;
  RideRow row;
  RideCsvExtras extras;
  std::expected<void, std::error_code> row_written;
};

// Under the lock: takes the row (its `work_kj` set here), the waiting lines
// and the files out of the recorder, which is marked as lending them.
LentRowWrite lend_row_write(RideRecorder& recorder, RideRow row, const RideCsvExtras& extras);

// Without the lock: opens the files that are not open, writes the lines, then
// appends the row as one CSV record, each as `append_ride_row` does.
void write_lent_row(LentRowWrite& write);

// Under the lock: returns the files, puts unwritten lines back before the
// ones that came meanwhile, and commits a written row; the result is that of
// `append_ride_row`.
std::expected<void, std::error_code> settle_row_write(RideRecorder& recorder, LentRowWrite write);

// Whether the raw log needs the disk before the next row: a ride is recorded
// but its files are not open yet, or the buffer is full. Never while the disk
// refuses (the next row tries again) or the files are lent.
bool raw_log_write_due(const RideRecorder& recorder);

// Under the lock: takes the files and the waiting lines out for the raw log's write.
LentFiles lend_raw_log(RideRecorder& recorder);

// Without the lock: opens the files that are not open, then writes the lines
// when they fill the buffer.
void write_lent_raw_log(LentFiles& files);

// Under the lock: returns the files and the unwritten lines; the first failure.
std::expected<void, std::error_code> settle_raw_log(RideRecorder& recorder, LentFiles files);

// Records the raw-log record of one notification when a ride is being recorded
// (`recording`: armed, not finished and the rider moving): sets the start
// time, keeps the RR intervals and buffers the line; then, when the raw log's
// write is due, opens the files and writes the lines. While the files are
// lent the line is only buffered: the work that holds them takes it.
std::expected<void, std::error_code> record_packet(RideRecorder& recorder,
                                                   const sensors::PacketRecord& packet, std::int64_t now_ms,
                                                   bool recording);

// Applies one packet to `sensors` and, while a ride is being recorded and the
// rider moves at its receive time, buffers its line as `record_packet` does
// but leaves the raw log's write to the caller, which runs it without the
// lock (`raw_log_write_due`, `lend_raw_log`).
void ingest_ble_packet(RideRecorder& recorder, sensors::SensorState& sensors,
                       const sensors::BlePacket& packet);

// The same for an event in its JSON form (the replay) received at `now_ms`.
std::expected<void, std::error_code> ingest_packet(RideRecorder& recorder, sensors::SensorState& sensors,
                                                   const nlohmann::json& event, std::int64_t now_ms);

// Arms an unarmed recorder (logged); an armed one stays as it is.
void arm_recording(RideRecorder& recorder);

// Ends an armed ride: closes the files and writes "pending-ride.json" (one
// in its place that could not be read is set aside first, and another
// parked ride's record is kept under a name of its own, `keep_parked_record`);
// then the ride is pending save and the virtual speed 0. Returns the pending
// flag (unchanged and without any write when the recorder is not armed).
// When the pending ride cannot be written the ride stays armed with
// everything it holds, and that write's error is returned; a record written
// whose folder could not be flushed parks the ride all the same, and
// `folder_not_flushed` is returned. Raw-log lines that still fail once it is
// written are dropped, logged.
std::expected<bool, std::error_code> finish_recording(RideRecorder& recorder, std::string_view route_id);

// Closes the CSV, then flushes and closes the JSON-lines file; a log that
// cannot be flushed stays open with its lines, and the error is returned.
std::expected<void, std::error_code> close_recording_files(RideRecorder& recorder);

// The GPX text of a ride, a piece at a time, as the file writer takes it
// (`ContentPieces`): the text of a long ride is never held whole.
using GpxText = ContentPieces;

// Builds the GPX of a ride, none when no row gives a track point. It runs
// without the ride lock, on copies of what it reads.
using GpxBuild = std::function<std::expected<std::optional<GpxText>, std::error_code>()>;

// Under the lock, only when a GPX is due: the build of the GPX of the
// recorder's ride. The export lives above the recorder and is handed in.
using GpxBuilder = std::function<GpxBuild(const RideRecorder&)>;

// A GPX save on its way to the disk outside the ride lock: the build, the
// files it closes and the outcome.
struct LentGpxSave {
  LentFiles files;
  GpxBuild build;  // empty: no GPX is due, the files are only closed
  bool close_without_track = false;
  std::filesystem::path gpx_path;
  // The length of the GPX written; none when none was written.
  std::expected<std::optional<std::size_t>, std::error_code> written;
};

// Under the lock: the session save of the shutdown and of a new session,
// which writes the GPX of an open (neither finished nor pending) session and
// then closes the files in every case. Changes no flag.
LentGpxSave lend_session_gpx_save(RideRecorder& recorder, const GpxBuilder& build_gpx);

// Under the lock: the ride's save, which writes its GPX and closes its files;
// none when the ride is finished already (nothing to write).
std::optional<LentGpxSave> lend_ride_gpx_save(RideRecorder& recorder, const GpxBuilder& build_gpx);

// Without the lock: builds and writes the GPX when one is due, then closes the
// files unless there was no track point for a ride's save.
void write_lent_gpx(LentGpxSave& save);

// The files a lent step holds.
inline LentFiles& lent_files(LentFiles& files) { return files; }
inline LentFiles& lent_files(LentRowWrite& write) { return write.files; }
inline LentFiles& lent_files(LentGpxSave& save) { return save.files; }

// Under the lock: gives back files whose work ended without its outcome (it
// threw): the files as the work left them, the lines it did not write before
// the ones that came meanwhile, and the session marked as failing. It
// allocates nothing, so it may run while memory that ran out unwinds.
void return_abandoned_files(RideRecorder& recorder, LentFiles& files) noexcept;

// Under the lock: returns the files; the first failure of the session save.
std::expected<void, std::error_code> settle_session_gpx_save(RideRecorder& recorder, LentGpxSave save);

// Under the lock: returns the files and marks a ride whose GPX was written
// finished. True when saved; false when there is no track point (nothing changes).
std::expected<bool, std::error_code> settle_ride_gpx_save(RideRecorder& recorder, LentGpxSave save);

// The session save in one go, for a caller that holds the lock throughout.
std::expected<void, std::error_code> save_session_gpx(RideRecorder& recorder, const GpxBuilder& build_gpx);

// The ride's save in one go: writes the GPX and marks the ride finished. True
// when saved now or already finished; false when there is no track point
// (nothing changes).
std::expected<bool, std::error_code> save_ride_gpx(RideRecorder& recorder, const GpxBuilder& build_gpx);

// Deletes the session's CSV, JSON-lines and GPX files, marks the ride finished
// and removes the pending ride.
std::expected<void, std::error_code> discard_recording(RideRecorder& recorder);

// Removes "pending-ride.json" (a missing file is fine; another parked ride's
// record in its place is kept under a name of its own) and clears pending save.
std::expected<void, std::error_code> remove_pending_ride(RideRecorder& recorder);

// The content of "pending-ride.json".
struct PendingRide {
  std::string session_id;
  std::string route;
  std::optional<std::int64_t> started;
  std::uint64_t packets = 0;
  bool repeat_route = false;
  std::optional<double> end_distance;
};

// Compact JSON with the six keys in their fixed order.
std::string write_pending_ride_json(const PendingRide& ride);

// Reads the document back; unknown keys are ignored. The error reads like the
// JSON reader's ("invalid type: …, expected struct PendingRide").
std::expected<PendingRide, std::string> parse_pending_ride_json(std::string_view text);

struct RestoredRide {
  RideRecorder recorder;
  std::string route_id;  // the route the ride was ridden on
};

// Takes the rows of a ride as they are read, one at a time.
using RideRowSink = std::function<void(const RideRow&)>;

// Reads the rows of a session back: each row of `csv_file_name` in
// `data_dir` handed to the sink in file order. The stored-ride reader lives
// above the recorder and is handed in.
using RideReader = std::function<std::expected<void, std::error_code>(
    const std::filesystem::path& data_dir, std::string_view csv_file_name, const RideRowSink& add_row)>;

// When a file was last changed and its size: what tells apart two rides
// known only by a file that could not be read, which may bear the same name.
struct FileStamp {
  std::int64_t mtime_ms = 0;
  std::uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// The ride a previous run of the program left: parked, or open when it
// stopped (its files stay on this computer).
struct InterruptedRide {
  std::string session_id;  // empty when the file at fault could not be read to name it
  bool parked = false;
  // A parked ride that is not on offer: a later start offers it once its
  // files read and the one on offer is saved or thrown away.
  bool waiting = false;
  std::optional<std::int64_t> started_ms;  // its first recorded instant
  std::uint64_t active_seconds = 0;        // its recorded rows
  // The file of the ride that could not be read; its rows are then unknown,
  // and a parked one cannot be saved until it reads.
  std::optional<std::filesystem::path> unreadable_file;
  std::optional<FileStamp> unreadable_file_stamp;  // none when even its folder entry could not be read
};

// The ride known by `file`, which could not be read, and by `session_id`
// when that is known: the file's stamp is taken now.
InterruptedRide unreadable_ride(std::string session_id, std::filesystem::path file);

// The open ride the marker of `data_dir` names, its rows read with
// `read_ride`. None when there is no marker, when its ride has been saved
// (its GPX exists) or recorded no row. A ride whose CSV or marker cannot be
// read is told with that file; such a marker is set aside before the next
// ride writes or removes its own. A damaged marker is set aside as a state
// file.
std::optional<InterruptedRide> ride_left_in_progress(const std::filesystem::path& data_dir,
                                                     const RideReader& read_ride);

// Removes the ride-in-progress marker (a missing one is fine): once the next
// ride starts or the program has quit cleanly, the ride it named is no news.
// A failure is logged; the marker's ride is told once more at worst.
void unmark_ride_in_progress(const std::filesystem::path& data_dir);

// Removes the marker a start found naming `earlier_session_id`, a ride of an
// earlier run (empty when the marker could not be read then), unless a ride
// of this run has marked itself since: the two never cross on the disk. One
// that cannot be read is set aside. True once no marker of that ride is left;
// a failure is logged.
bool unmark_earlier_ride(const std::filesystem::path& data_dir, std::string_view earlier_session_id);

// A parked ride that could not be restored.
struct UnrestoredRide {
  std::filesystem::path file;  // at fault: the ride's record or its CSV
  std::string reason;          // begins with the file at fault
  bool damaged = true;         // else unreadable for now, read again at the next start
  std::error_code read_error;  // the read's own error, when the file could not be read
  std::string session_id;      // the ride's, when its record named one
};

// Rebuilds the parked ride whose record is `record_name` in `data_dir`: none
// when there is no such record, else its recorder (pending save, rows and
// summary from its CSV, read with `read_ride`, when that exists). The CSV
// streams through: however long the ride, only the rows a recorder keeps stay
// in memory. The raw log is not read at all: the RR intervals are read from
// it when asked for.
std::expected<std::optional<RestoredRide>, UnrestoredRide> restore_pending_ride(
    const std::filesystem::path& data_dir, const RideReader& read_ride,
    std::string_view record_name = pending_ride_file_name);

}  // namespace torvi::recorder
