// The parked rides of a data folder as a start finds them, and the next one
// to offer once the ride on offer is saved or thrown away. The rider is
// offered one parked ride at a time, the one whose record is
// "pending-ride.json". A parked ride whose record or CSV cannot be read for
// now (left to another user by a run under sudo) is moved to a kept record,
// "pending-ride.<n>.json", so that the next ride's end never writes over its
// record; it is offered once its files read again and no other parked ride
// is on offer, and told until then.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/recorder/ride_recorder.hpp"

namespace torvi::recorder {

// "pending-ride.<number>.json", numbered from 1 in the order they were kept.
std::string kept_parked_record_name(unsigned number);

// The number of a kept record's name; none for any other name.
std::optional<unsigned> kept_parked_record_number(std::string_view name);

struct ParkedRides {
  // The parked ride on offer, restored from "pending-ride.json" (a kept one
  // moved back to that name when it was free).
  std::optional<RestoredRide> offered;
  // Every other parked ride the rider must hear of: one whose record or CSV
  // cannot be read (waiting for them when they may read later), and one
  // waiting behind the ride on offer.
  std::vector<InterruptedRide> told;
};

// Keeps the parked ride of "pending-ride.json" under the next kept record's
// name, so that no ride's end writes over it; the name it went to, none when
// it could not be moved (logged).
std::optional<std::string> keep_parked_record(const std::filesystem::path& data_dir);

// Restores the parked ride of "pending-ride.json" with `read_ride`, else the
// oldest kept one that reads, and finds the others. A damaged record is set
// aside (`set_aside_damaged_state_file`); a kept one then goes, its bytes
// kept. A file that cannot be read for now is noted as such.
ParkedRides find_parked_rides(const std::filesystem::path& data_dir, const RideReader& read_ride);

// A kept parked ride that reads, restored where its record lies.
struct KeptParkedRide {
  RestoredRide restored;
  unsigned number = 0;  // of its record's name
};

// The oldest kept parked ride that reads, for the name of the ride on offer
// once that is free; none when none reads. Those that do not read are left
// as they are, for a later start to tell.
std::optional<KeptParkedRide> oldest_kept_parked_ride(const std::filesystem::path& data_dir,
                                                      const RideReader& read_ride);

// Moves the kept record `number` to the name of the ride on offer, its
// folder flushed; false, logged, when it could not be moved.
bool offer_kept_parked_ride(const std::filesystem::path& data_dir, unsigned number);

}  // namespace torvi::recorder
