/*
 * Advances a ride in steps of one second, each split in two halves around a disk write. The first
 * half picks a speed from the sensors, moves the recorder's total distance and lends out a
 * finished row; the second settles that row and then checks whether the route end is reached. Both
 * public ticks run the same halves in the same order and differ in who holds the lock during the
 * write. The other helpers set the lap end or note and park a ride end, leaving state in the
 * recorder and runtime that a later tick acts on.
 */
#include "app/app/runtime/ride_tick.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "app/recorder/recorder_status.hpp"
#include "app/routes/ride_physics.hpp"
#include "app/routes/route_library.hpp"
#include "app/sensors/live_metrics.hpp"
#include "app/support/files.hpp"
#include "app/support/json_members.hpp"
#include "app/support/log.hpp"
#include "app/support/number_text.hpp"
#include "app/support/rider_profile.hpp"
#include "app/support/time_text.hpp"

namespace torvi::app {

const routes::Route& active_route(const RideRuntime& runtime) {
  // Static, because the function returns a reference: it must outlive the call when the id finds
  // no route.
  static const routes::Route none;
  const routes::Route* route = routes::active_route(runtime.routes, runtime.active_route_id);
  return route ? *route : none;
}

bool workout_is_busy(const RideRuntime& runtime) {
  return native_workout::snapshot_is_busy(*runtime.workout_snapshot);
}

double profile_ftp(const RideRuntime& runtime) { return rider_profile::ftp_w(runtime.profile); }

double profile_weight_kg(const RideRuntime& runtime) { return rider_profile::weight_kg(runtime.profile); }

std::int64_t now_ms_or(std::optional<std::int64_t> now_ms) { return now_ms ? *now_ms : now_unix_ms(); }

double slope_lap_end_km(double ridden_km, double lap_km, std::optional<double> told_end_km) {
  constexpr double reached_km = 0.0005;
  // With laps of 5 km and 12.3 km ridden, floor(2.46) + 1 = 3 laps, so the end is 15 km. At
  // 14.9997 km only 0.0003 km are left, and the next line moves the end to 20 km.
  double end = (std::floor(ridden_km / lap_km) + 1.0) * lap_km;
  if (end - ridden_km < reached_km) end += lap_km;
  if (!told_end_km) return end;
  const double laps = *told_end_km / lap_km;
  // The division is seldom exact in floating point, hence the tolerance. On 5 km laps a told end
  // of 20 km gives 4 and passes; 17 km gives 3.4 and is ignored.
  const bool whole_laps = std::abs(laps - std::round(laps)) < 1e-6;
  // For 12.3 km ridden and a computed end of 15 km, a told end of 20 km is accepted and one of 25
  // km is not.
  const bool ahead = *told_end_km - ridden_km >= reached_km && *told_end_km <= end + lap_km + reached_km;
  return whole_laps && ahead ? *told_end_km : end;
}

void set_route_lap_end(RideRuntime& runtime, bool slope, std::optional<double> told_end_km) {
  recorder::RideRecorder& rec = runtime.recorder;
  if (!slope) {
    rec.repeat_route = true;
    // The tick prefers a set end over the repeat flag, so one left here would still stop the
    // distance.
    rec.end_distance_km.reset();
    return;
  }
  const double d = active_route(runtime).distance_km;
  const double t = rec.total_distance_km;
  // A route that is not repeated ends at its own length. The negated test also turns away a NaN
  // length, and keeps zero out of the division by the lap length.
  if (!rec.repeat_route || !(d > 0.0)) return;
  // Keeps an end already set, so calling this again during a lap does not push the finish further
  // away.
  if (rec.end_distance_km && *rec.end_distance_km - t >= 0.0005) return;
  rec.end_distance_km = slope_lap_end_km(t, d, told_end_km);
}

namespace {

// Parks the ride for its save; a failure is logged, and the rider can still
// end the ride.
std::expected<void, std::error_code> park_ride(RideRuntime& runtime) {
  recorder::RideRecorder& rec = runtime.recorder;
  auto done = recorder::finish_recording(rec, runtime.active_route_id);
  if (done) return {};
  // A record whose folder alone could not be flushed parks the ride: the
  // writer has logged that.
  if (done.error() != folder_not_flushed()) {
    TORVI_LOG(warn, "torvi::app", "Could not mark ride for saving",
              {"path", recorder::session_files_text(rec)}, {"error", done.error().message()});
  }
  // Returned even when nothing was logged here, so the caller still learns of the failure.
  return std::unexpected(done.error());
}

}  // namespace

// Keeps the session id rather than a flag, so a debt from an old ride cannot end a newer one.
void end_ride_of_workout(RideRuntime& runtime) { runtime.ride_end_owed = runtime.recorder.session_id; }

void park_owed_ride(RideRuntime& runtime) {
  // The debt is cleared before the attempt: a failed park is not tried again by the next tick.
  if (const auto owed = std::exchange(runtime.ride_end_owed, std::nullopt)) {
    if (*owed == runtime.recorder.session_id) (void)park_ride(runtime);
  }
}

std::expected<void, std::error_code> park_ride_of_session(RideRuntime& runtime, std::string_view session_id) {
  // Cleared first so that the next tick does not park the same ride again; a debt of another
  // session stays.
  if (runtime.ride_end_owed == session_id) runtime.ride_end_owed.reset();
  if (runtime.recorder.session_id != session_id) return {};
  // One parked or finished already is no longer armed: nothing is written.
  return park_ride(runtime);
}

namespace {

// Under the lock: moves the rider and, while a ride is recorded, builds the
// second's row and lends it with the session files for the write.
std::optional<recorder::LentRowWrite> begin_ride_tick(RideRuntime& runtime, std::int64_t now_ms) {
  recorder::RideRecorder& rec = runtime.recorder;
  const double weight = profile_weight_kg(runtime);
  const routes::Route& route = active_route(runtime);
  const recorder::LapPosition before = recorder::route_lap_position(rec, route);
  // The grade is taken where the rider stands before this second's move, since the speed that
  // makes the move depends on it.
  const double grade = routes::route_grade_at(route, before.km, before.direction);

  const bool recording =
      rec.armed && !rec.finished && sensors::detect_riding_activity(runtime.sensors, now_ms);
  if (!recording) {
    // Coasting starts from the stored speed, so after a pause it begins at zero; the distance is
    // kept.
    rec.speed_kmh = 0.0;
    return std::nullopt;
  }
  // The clock starts with the first recorded second, not when the ride is armed, so the first row
  // has an elapsed time of 0.
  if (!rec.start_ms) rec.start_ms = now_ms;
  const sensors::LiveMetrics m = sensors::merged_metrics(runtime.sensors, now_ms);
  rec.power_source = m.power_source ? std::optional<std::string>(*m.power_source) : std::nullopt;

  double speed = 0.0;
  if (m.power_w && *m.power_w > 0.0) {
    speed = routes::speed_for_power(*m.power_w, grade, weight);
  } else if (m.power_w) {
    // Measured power of zero or less slows or speeds the rider from the last tick's speed, which
    // is still in the recorder here. Without any power reading, the measured speed is used
    // instead, or 0.
    speed = routes::coast_speed_step(rec.speed_kmh, grade, weight);
  } else {
    speed = m.speed_kmh.value_or(0.0);
  }
  rec.speed_kmh = speed;

  const double limit = rec.end_distance_km ? *rec.end_distance_km
                       : rec.repeat_route  ? std::numeric_limits<double>::infinity()
                                           : route.distance_km;
  // One tick counts as one second whatever the real gap: 36 km/h adds 0.01 km.
  const double moved = rec.total_distance_km + speed / 3600.0;
  // From 19.995 km at 36 km/h with a limit of 20 km, the total stops at exactly 20, which meets
  // the route-end test. NaN is tested apart because std::min would pass it through.
  rec.total_distance_km = std::isnan(moved) ? limit : std::min(moved, limit);

  const recorder::LapPosition after = recorder::route_lap_position(rec, route);
  const auto position = recorder::track_position_at(route, after.km);

  recorder::RideRow row;
  row.timestamp_ms = now_ms;
  // A wall clock set back before the start gives 0 instead of a negative time.
  row.elapsed_s = round_half_up(std::max(static_cast<double>(now_ms - *rec.start_ms) / 1000.0, 0.0), 1.0);
  row.power_w = m.power_w;
  row.power_3s_w = m.power_3s_w;
  row.power_10s_w = m.power_10s_w;
  row.power_30s_w = m.power_30s_w;
  row.cadence_rpm = m.cadence_rpm;
  row.heart_rate_bpm = m.heart_rate_bpm;
  row.rr_ms = m.rr_ms;
  row.rmssd_ms = m.rmssd_ms;
  row.balance_left_pct = m.balance_left_pct;
  if (m.balance_left_pct) row.balance_right_pct = round_half_up(100.0 - *m.balance_left_pct, 10.0);
  row.power_sample_ms = m.power_sample_ms;
  row.heart_rate_sample_ms = m.heart_rate_sample_ms;
  row.torque_nm = recorder::torque_from_power(m.power_w, m.cadence_rpm);
  const native_workout::WorkoutSnapshot& workout = *runtime.workout_snapshot;
  // Outside a running ERG workout the row's workout fields keep their defaults.
  if (workout.state == native_workout::WorkoutState::Running &&
      workout.mode == native_workout::WorkoutMode::Erg) {
    row.workout_stage = workout.stage_name;
    row.workout_id = workout.workout_id;
    row.workout_name = workout.workout_name;
    if (workout.target_w) row.workout_target_w = *workout.target_w;
  }
  row.route_km = round_half_up(after.km, 1000.0);
  row.route_elev_m = round_half_up(routes::route_value_at_km(route, after.km), 10.0);
  if (position) {
    row.route_lat = position->first;
    row.route_lon = position->second;
  }
  row.speed_kmh = speed;
  // Only the row gets the rounded distance; the recorder keeps the full value, so rounding errors
  // do not add up over the ticks.
  row.total_distance_km = round_half_up(rec.total_distance_km, 1000.0);

  recorder::RideCsvExtras extras;
  extras.crank_revs = m.crank_revs;
  extras.energy_kj = m.energy_kj;
  extras.heart_battery_pct = runtime.sensors.heart_battery_pct;
  extras.power_battery_pct = runtime.sensors.power_battery_pct;
  extras.power_source = m.power_source ? std::string(*m.power_source) : std::string();
  extras.route_id = route.id;
  return recorder::lend_row_write(rec, std::move(row), extras);
}

std::expected<void, std::error_code> end_ride_tick(RideRuntime& runtime,
                                                   std::optional<recorder::LentRowWrite> write) {
  recorder::RideRecorder& rec = runtime.recorder;
  std::expected<void, std::error_code> saved;
  if (write) {
    // Compared after settling to tell a row that was not saved from a later failure with the row
    // already counted.
    const std::size_t rows_before = rec.csv_row_count;
    saved = recorder::settle_row_write(rec, std::move(*write));
    // A row that did not reach the CSV is retried with the next tick. A saved
    // row whose raw packets could not follow is reported after the route-end
    // rule: a failing raw log must not keep the ride from ending at the finish.
    if (!saved && rec.csv_row_count == rows_before) return saved;
  }

  // The end of a route that is not repeated ends the ride, unless a workout
  // still runs: its own route end takes over then.
  if (workout_is_busy(runtime) || rec.repeat_route) return saved;
  const routes::Route& route = active_route(runtime);
  const double end = rec.end_distance_km.value_or(route.distance_km);
  // Without the length test, a route of length 0 would end the ride at once, as 0 >= 0 holds.
  if (route.distance_km > 0.0 && rec.total_distance_km >= end) {
    if (auto finished = recorder::finish_recording(rec, runtime.active_route_id); !finished) {
      // A failed finish takes precedence over an error kept from the row write.
      return std::unexpected(finished.error());
    }
  }
  return saved;
}

}  // namespace

std::expected<void, std::error_code> ride_runtime_tick(RideRuntime& runtime, std::int64_t now_ms) {
  std::optional<recorder::LentRowWrite> write = begin_ride_tick(runtime, now_ms);
  if (write) recorder::write_lent_row(*write);
  return end_ride_tick(runtime, std::move(write));
}

std::expected<void, std::error_code> run_ride_tick(SharedRideRuntime& shared, std::int64_t now_ms) {
  // Declared outside the block so that the loan outlives the lock.
  std::optional<RideFilesLoan<recorder::LentRowWrite>> write;
  {
    auto runtime = lock_ride_runtime(shared);
    // Only a ride in progress writes or closes its files: a tick still
    // writing keeps them, and this one waits, so rows stay in order.
    if (runtime->recorder.armed) {
      if (auto waited = runtime.wait_for_files(); !waited)
        return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    }
    // Comes after the wait because parking writes the ride's files, and before the row is built
    // because a parked ride is no longer armed and gets no further row.
    park_owed_ride(*runtime);
    auto lent = begin_ride_tick(*runtime, now_ms);
    // With nothing to write, the route-end rule runs in this same hold of the lock.
    if (!lent) return end_ride_tick(*runtime, std::nullopt);
    // The loan is made before the lock is released, so the next tick finds the files taken and
    // waits.
    write.emplace(shared, std::move(*lent));
  }
  recorder::write_lent_row(**write);
  return write->settle([](RideRuntime& runtime, recorder::LentRowWrite settled) {
    return end_ride_tick(runtime, std::move(settled));
  });
}

}  // namespace torvi::app
