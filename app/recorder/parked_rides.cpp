#include "app/recorder/parked_rides.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/support/files.hpp"
#include "app/support/log.hpp"

namespace torvi::recorder {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view parked_log_target = "torvi::recorder";
constexpr std::string_view kept_record_prefix = "pending-ride.";
constexpr std::string_view kept_record_suffix = ".json";

// The numbers of the folder's kept records, oldest first.
std::vector<unsigned> kept_record_numbers(const fs::path& data_dir) {
  std::vector<unsigned> numbers;
  std::error_code error;
  for (fs::directory_iterator it(data_dir, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (const auto number = kept_parked_record_number(it->path().filename().native())) {
      numbers.push_back(*number);
    }
  }
  std::ranges::sort(numbers);
  return numbers;
}

// Moves the record `from` (of `data_dir`) to the record `to`; logged when it fails.
bool move_record(const fs::path& data_dir, std::string_view from, std::string_view to) {
  const fs::path source = data_dir / from;
  const fs::path target = data_dir / to;
  if (::rename(source.c_str(), target.c_str()) == 0) {
    // Flushed so that the next ride's end, which writes "pending-ride.json"
    // anew, never lands on the disk before the move that kept this record.
    // A failed flush leaves the move done: that write's own sync of this
    // folder carries it, and the end fails if that sync fails too.
    if (auto flushed = sync_parent_folder(target); !flushed) {
      TORVI_LOG(warn, parked_log_target, "Could not flush the folder of a moved parked ride record",
                {"path", target.string()}, {"error", flushed.error()});
    }
    return true;
  }
  const std::error_code error(errno, std::generic_category());
  TORVI_LOG(warn, parked_log_target, "Could not move a parked ride's record", {"path", source.string()},
            {"to", target.string()}, {"error", error});
  return false;
}

// A parked ride that could not be restored: a damaged record is set aside
// (and `remove_damaged` then removes it, its bytes kept), one that cannot be
// read for now is noted. The note, when the rider is to hear of the ride.
std::optional<InterruptedRide> fault_to_tell(const UnrestoredRide& fault, const fs::path& record,
                                             bool remove_damaged) {
  if (!fault.damaged) {
    note_unreadable_data_file(fault.file, fault.read_error, parked_log_target);
    // Offered by a later start once its files read.
    InterruptedRide ride = unreadable_ride(fault.session_id, fault.file);
    ride.parked = true;
    ride.waiting = true;
    return ride;
  }
  set_aside_damaged_state_file(record, fault.reason, parked_log_target,
                               "Ignoring unreadable pending ride metadata");
  if (remove_damaged) {
    std::error_code removal;
    fs::remove(record, removal);
    if (removal) {
      TORVI_LOG(warn, parked_log_target, "Could not remove a damaged parked ride record",
                {"path", record.string()}, {"error", removal});
    }
  }
  // A ride whose CSV is damaged is told by it; a damaged record names none.
  if (fault.session_id.empty()) return std::nullopt;
  return unreadable_ride(fault.session_id, fault.file);
}

}  // namespace

std::string kept_parked_record_name(unsigned number) {
  return fmt::format("{}{}{}", kept_record_prefix, number, kept_record_suffix);
}

std::optional<unsigned> kept_parked_record_number(std::string_view name) {
  if (name.size() <= kept_record_prefix.size() + kept_record_suffix.size() ||
      !name.starts_with(kept_record_prefix) || !name.ends_with(kept_record_suffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(
      kept_record_prefix.size(), name.size() - kept_record_prefix.size() - kept_record_suffix.size());
  if (digits.front() == '0') return std::nullopt;
  unsigned number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::optional<std::string> keep_parked_record(const fs::path& data_dir) {
  const std::vector<unsigned> kept = kept_record_numbers(data_dir);
  const unsigned next = kept.empty() ? 1 : kept.back() + 1;  // 0 once every number is taken
  std::string name = kept_parked_record_name(next);
  if (next == 0 || !move_record(data_dir, pending_ride_file_name, name)) return std::nullopt;
  return name;
}

ParkedRides find_parked_rides(const fs::path& data_dir, const RideReader& read_ride) {
  ParkedRides found;
  std::vector<unsigned> kept = kept_record_numbers(data_dir);
  // Whether a kept ride may take the name of the record on offer.
  bool name_free = true;
  auto restored = restore_pending_ride(data_dir, read_ride);
  if (restored) {
    found.offered = std::move(*restored);
    name_free = !found.offered;
  } else {
    UnrestoredRide& fault = restored.error();
    fs::path record = data_dir / pending_ride_file_name;
    // Not to be read for now: kept under a name of its own, so that the next
    // ride's end never writes over it. A damaged one is written over by that
    // end, its bytes set aside now.
    if (!fault.damaged) {
      const unsigned next = kept.empty() ? 1 : kept.back() + 1;  // 0 once every number is taken
      const std::string kept_name = kept_parked_record_name(next);
      if (next != 0 && move_record(data_dir, pending_ride_file_name, kept_name)) {
        if (fault.file == record) fault.file = data_dir / kept_name;
        record = data_dir / kept_name;
      } else {
        name_free = false;
      }
    }
    if (auto note = fault_to_tell(fault, record, false)) found.told.push_back(std::move(*note));
  }
  for (const unsigned number : kept) {
    const std::string name = kept_parked_record_name(number);
    auto ride = restore_pending_ride(data_dir, read_ride, name);
    if (!ride) {
      if (auto note = fault_to_tell(ride.error(), data_dir / name, true))
        found.told.push_back(std::move(*note));
      continue;
    }
    if (!*ride) continue;  // gone meanwhile
    if (name_free && offer_kept_parked_ride(data_dir, number)) {
      found.offered = std::move(*ride);
      name_free = false;
      continue;
    }
    const RideRecorder& waiting = (*ride)->recorder;
    // As for the ride on offer: one saved already, or of no row, is no news.
    if (waiting.csv_row_count == 0 || session_gpx_saved(waiting)) continue;
    found.told.push_back(InterruptedRide{.session_id = waiting.session_id,
                                         .parked = true,
                                         .waiting = true,
                                         .started_ms = waiting.start_ms,
                                         .active_seconds = waiting.csv_row_count});
  }
  return found;
}

std::optional<KeptParkedRide> oldest_kept_parked_ride(const fs::path& data_dir, const RideReader& read_ride) {
  for (const unsigned number : kept_record_numbers(data_dir)) {
    auto ride = restore_pending_ride(data_dir, read_ride, kept_parked_record_name(number));
    if (ride && *ride) return KeptParkedRide{.restored = std::move(**ride), .number = number};
  }
  return std::nullopt;
}

bool offer_kept_parked_ride(const fs::path& data_dir, unsigned number) {
  if (!move_record(data_dir, kept_parked_record_name(number), pending_ride_file_name)) return false;
  TORVI_LOG(info, parked_log_target, "Offering a kept parked ride",
            {"record", kept_parked_record_name(number)});
  return true;
}

}  // namespace torvi::recorder
