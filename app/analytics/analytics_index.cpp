#include "app/analytics/analytics_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

#include "app/analytics/summary_rows.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/support/files.hpp"
#include "app/support/json_writer.hpp"
#include "app/support/log.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/time_text.hpp"

namespace torvi::analytics {

namespace {

constexpr std::string_view default_route_name = "骑行记录";
constexpr std::size_t max_summary_threads = 4;

// The keys of a cached ride in the order they are written and may be given as an array.
constexpr std::array<std::string_view, 18> ride_keys = {
    "size",       "mtimeMs", "ftpKey",   "sessionId", "startMs", "date",  "routeId", "routeName", "durationS",
    "distanceKm", "climbM",  "avgPower", "npPower",   "avgHr",   "maxHr", "workKj",  "z7Seconds", "mmp"};
constexpr std::array<std::string_view, 2> index_keys = {"version", "entries"};

// The values of a record by key position, from its object or array form; none
// for a duplicate key or an array of the wrong length. Unknown keys are ignored.
template <std::size_t N>
std::optional<std::array<const ordered_json*, N>> record_fields(const ordered_json& value,
                                                                const std::array<std::string_view, N>& keys) {
  std::array<const ordered_json*, N> fields{};
  if (value.is_array()) {
    if (value.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) fields[i] = &value[i];
    return fields;
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] != key) continue;
      if (fields[i]) return std::nullopt;
      fields[i] = &member;
    }
  }
  return fields;
}

std::optional<std::string> text_of(const ordered_json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<double> float_of(const ordered_json* value) {
  return value ? json_as_f64(*value) : std::nullopt;
}

// An optional float: missing or null is none; anything else must be a number.
bool read_optional_float(const ordered_json* value, std::optional<double>& out) {
  if (!value || value->is_null()) return true;
  out = json_as_f64(*value);
  return out.has_value();
}

std::optional<std::uint32_t> u32_of(const ordered_json& value) {
  const auto v = json_as_u64(value);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<CachedRide> read_cached_ride(const ordered_json& value) {
  const auto fields = record_fields(value, ride_keys);
  if (!fields) return std::nullopt;
  const auto& f = *fields;
  CachedRide ride;
  const auto size = f[0] ? json_as_u64(*f[0]) : std::nullopt;
  const auto mtime = f[1] ? json_as_u64(*f[1]) : std::nullopt;
  const auto ftp_key = f[2] ? u32_of(*f[2]) : std::nullopt;
  auto session_id = text_of(f[3]);
  const auto start = f[4] ? json_as_i64(*f[4]) : std::nullopt;
  auto date = text_of(f[5]);
  auto route_id = text_of(f[6]);
  auto route_name = text_of(f[7]);
  const auto duration = f[8] ? json_as_u64(*f[8]) : std::nullopt;
  const auto distance = float_of(f[9]);
  const auto climb = float_of(f[10]);
  const auto work = float_of(f[15]);
  if (!size || !mtime || !ftp_key || !session_id || !start || !date || !route_id || !route_name ||
      !duration || !distance || !climb || !work) {
    return std::nullopt;
  }
  if (!read_optional_float(f[11], ride.avg_power) || !read_optional_float(f[12], ride.np_power) ||
      !read_optional_float(f[13], ride.avg_hr) || !read_optional_float(f[14], ride.max_hr)) {
    return std::nullopt;
  }
  if (!f[16] || !f[16]->is_array() || f[16]->size() != zone_count) return std::nullopt;
  for (std::size_t i = 0; i < zone_count; ++i) {
    const auto seconds = json_as_u64((*f[16])[i]);
    if (!seconds) return std::nullopt;
    ride.zone_seconds[i] = *seconds;
  }
  if (!f[17] || !f[17]->is_array() || f[17]->size() != ride.mmp.size()) return std::nullopt;
  for (std::size_t i = 0; i < ride.mmp.size(); ++i) {
    const auto& slot = (*f[17])[i];
    if (slot.is_null()) continue;
    ride.mmp[i] = u32_of(slot);
    if (!ride.mmp[i]) return std::nullopt;
  }
  ride.size = *size;
  ride.mtime_ms = *mtime;
  ride.ftp_key = *ftp_key;
  ride.session_id = std::move(*session_id);
  ride.start_ms = *start;
  ride.date = std::move(*date);
  ride.route_id = std::move(*route_id);
  ride.route_name = std::move(*route_name);
  ride.duration_s = *duration;
  ride.distance_km = *distance;
  ride.climb_m = *climb;
  ride.work_kj = *work;
  return ride;
}

void append_ride(TextOut& out, const CachedRide& ride) {
  ObjectWriter object(out);
  object.add("size", ride.size)
      .add("mtimeMs", ride.mtime_ms)
      .add("ftpKey", ride.ftp_key)
      .add("sessionId", ride.session_id)
      .add("startMs", ride.start_ms)
      .add("date", ride.date)
      .add("routeId", ride.route_id)
      .add("routeName", ride.route_name)
      .add("durationS", ride.duration_s)
      .add("distanceKm", ride.distance_km)
      .add("climbM", ride.climb_m)
      .add("avgPower", ride.avg_power)
      .add("npPower", ride.np_power)
      .add("avgHr", ride.avg_hr)
      .add("maxHr", ride.max_hr)
      .add("workKj", ride.work_kj)
      .add("z7Seconds", std::vector<std::uint64_t>(ride.zone_seconds.begin(), ride.zone_seconds.end()))
      .add("mmp", std::vector<std::optional<std::uint32_t>>(ride.mmp.begin(), ride.mmp.end()));
  object.close();
}

// Modification time in Unix ms, 0 before the epoch.
std::uint64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// A ride file whose cached summary is missing or stale.
struct PendingRide {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
};

struct RideOutcome {
  bool read_failed = false;
  std::optional<CachedRide> summary;  // none: the ride yields no summary
};

RideOutcome summarize_file(const PendingRide& ride, const IndexRequest& request) {
  const auto rows = read_summary_rows(ride.path, request.default_route_id);
  if (!rows) return RideOutcome{.read_failed = true};
  const std::string route_name =
      route_display_name(request.route_names, rows->route_id, request.default_route_id);
  const RideFileFacts facts{.file_name = ride.name,
                            .size = ride.size,
                            .mtime_ms = ride.mtime_ms,
                            .ftp = request.ftp,
                            .route_id = rows->route_id,
                            .route_name = route_name};
  return RideOutcome{.summary = summarize_ride(rows->rows, facts, local_offset_seconds)};
}

// On a helper thread an escaping exception would end the process: a ride
// that cannot be summarised (memory ran out reading it) counts as unreadable.
RideOutcome summarize_file_or_fail(const PendingRide& ride, const IndexRequest& request) noexcept {
  try {
    return summarize_file(ride, request);
  } catch (const std::exception& error) {
    TORVI_LOG(warn, "torvi::analytics", "Could not summarise a ride", {"file", ride.name},
              {"error", error.what()});
    return RideOutcome{.read_failed = true};
  }
}

// Rides are independent: a cold cache over many rides reads them on a few
// threads of its own (never on the caller's pool, which may be busy with
// this very request).
std::vector<RideOutcome> summarize_in_parallel(const std::vector<PendingRide>& pending,
                                               const IndexRequest& request) {
  std::vector<RideOutcome> outcomes(pending.size());
  constexpr std::size_t rides_per_thread = 8;
  const std::size_t threads = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()),
                                                     max_summary_threads, pending.size() / rides_per_thread});
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < pending.size(); i = next++)
      outcomes[i] = summarize_file_or_fail(pending[i], request);
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the caller's own share takes the rest
      }
    }
    work();
  }
  return outcomes;
}

RideIndex load_index(const std::filesystem::path& path) {
  const auto text = read_file(path);
  if (!text) return {};
  auto index = parse_index(*text);
  return index ? std::move(*index) : RideIndex{};
}

}  // namespace

std::string serialize_index(const RideIndex& index) {
  std::string text;
  {
    TextOut out(text);
    out += R"({"version":1,"entries":{)";
    bool first = true;
    for (const auto& [name, ride] : index) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, name);
      out += ':';
      append_ride(out, ride);
    }
    out += "}}\n";
    out.flush();
  }
  return text;
}

std::optional<RideIndex> parse_index(std::string_view text) {
  const auto document = parse_json_strict(text);
  if (!document) return std::nullopt;
  const auto fields = record_fields(*document, index_keys);
  if (!fields) return std::nullopt;
  const auto version = (*fields)[0] ? u32_of(*(*fields)[0]) : std::nullopt;
  const ordered_json* entries = (*fields)[1];
  if (!version || *version != index_version || !entries || !entries->is_object()) return std::nullopt;
  RideIndex index;
  for (const auto& [name, value] : entries->items()) {
    auto ride = read_cached_ride(value);
    if (!ride || !index.emplace(name, std::move(*ride)).second) return std::nullopt;
  }
  return index;
}

std::string route_display_name(const RouteNames& names, std::string_view route_id,
                               std::string_view default_route_id) {
  if (const auto it = names.find(route_id); it != names.end()) return it->second;
  if (const auto it = names.find(default_route_id); it != names.end()) return it->second;
  return std::string(default_route_name);
}

std::expected<std::vector<CachedRide>, std::error_code> refresh_analytics_index(const IndexRequest& request) {
  const std::uint32_t ftp_key = ftp_key_of(request.ftp);
  const auto index_path = request.data_dir / index_file_name;
  RideIndex index = load_index(index_path);

  std::error_code error;
  std::filesystem::directory_iterator entries(request.data_dir, error);
  if (error) return std::unexpected(error);

  bool changed = false;
  std::vector<std::string> seen;
  std::vector<PendingRide> pending;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".csv") || !recorder::is_recording_file_name(name)) continue;
    if (request.active_session_id && recorder::trim_csv_suffix(name) == *request.active_session_id) continue;
    std::error_code type_error;
    if (!entry.is_regular_file(type_error) || entry.is_symlink(type_error)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t mtime_ms = mtime_ms_of(st);
    seen.push_back(name);

    const auto cached = index.find(name);
    if (cached != index.end() && cached->second.size == size && cached->second.mtime_ms == mtime_ms &&
        cached->second.ftp_key == ftp_key) {
      continue;
    }
    pending.push_back(PendingRide{name, entry.path(), size, mtime_ms});
  }

  const auto outcomes = summarize_in_parallel(pending, request);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto& outcome = outcomes[i];
    if (outcome.read_failed) continue;  // keep whatever the cache holds
    if (outcome.summary) {
      index.insert_or_assign(pending[i].name, *outcome.summary);
      changed = true;
    } else if (index.erase(pending[i].name) > 0) {
      changed = true;
    }
  }
  std::sort(seen.begin(), seen.end());
  for (auto it = index.begin(); it != index.end();) {
    if (std::binary_search(seen.begin(), seen.end(), it->first)) {
      ++it;
    } else {
      it = index.erase(it);
      changed = true;
    }
  }
  if (changed) (void)write_file_atomic(index_path, serialize_index(index));

  std::vector<CachedRide> rides;
  rides.reserve(index.size());
  for (auto& [name, ride] : index) rides.push_back(std::move(ride));
  return rides;
}

}  // namespace torvi::analytics
