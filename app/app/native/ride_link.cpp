// The recorder side of trainer control. See the header.
#include "app/app/native/ride_link.hpp"

#include <algorithm>
#include <limits>

#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/recorder/recorder_status.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "app/routes/ride_physics.hpp"

namespace torvi::app::native {

// Answers the control side's questions about the recorded ride, and passes on its changes, through
// a RideLink of callables. The lambdas capture nothing, so the link holds no ride state and each
// call acts on the RideRuntime handed to it. The distance left is worked out once here and also
// feeds the link's route position, next to the grade.
double remaining_ride_km(const RideRuntime& runtime) {
  const recorder::RideRecorder& rec = runtime.recorder;
  double end = 0.0;
  // An end distance that is set wins even on a repeated route; without one, infinity stays
  // infinite after the subtraction below, so a repeated route never runs out.
  if (rec.end_distance_km)
    end = *rec.end_distance_km;
  else if (rec.repeat_route)
    end = std::numeric_limits<double>::infinity();
  else
    end = active_route(runtime).distance_km;
  const double remaining = end - rec.total_distance_km;
  // With the end at 40 km, 12.5 km ridden leaves 27.5, while 40.2 km ridden gives 0 rather than
  // -0.2.
  return remaining > 0.0 ? remaining : 0.0;
}

RideLink recorder_ride_link() {
  RideLink link;
  link.route_position = [](RideRuntime& runtime) {
    const routes::Route& route = active_route(runtime);
    const recorder::LapPosition lap = recorder::route_lap_position(runtime.recorder, route);
    return RoutePosition{remaining_ride_km(runtime), routes::route_grade_at(route, lap.km, lap.direction)};
  };
  link.set_route_lap_end = [](RideRuntime& runtime, bool slope) { set_route_lap_end(runtime, slope); };
  link.track_workout_state = [](RideRuntime& runtime, const nlohmann::json& snapshot) {
    return track_workout_state(runtime, snapshot);
  };
  link.finish_recording = [](RideRuntime& runtime) -> std::expected<void, std::string> {
    // Only the error's message text crosses the link.
    if (auto done = recorder::finish_recording(runtime.recorder, runtime.active_route_id); !done)
      return std::unexpected(done.error().message());
    return {};
  };
  link.route_repeats = [](RideRuntime& runtime) { return runtime.recorder.repeat_route; };
  link.clear_end_distance = [](RideRuntime& runtime) { runtime.recorder.end_distance_km.reset(); };
  link.ride_closed = [](RideRuntime& runtime) {
    return runtime.recorder.pending_save || runtime.recorder.finished;
  };
  link.arm_recording = [](RideRuntime& runtime) { recorder::arm_recording(runtime.recorder); };
  link.session_id = [](RideRuntime& runtime) { return runtime.recorder.session_id; };
  return link;
}

}  // namespace torvi::app::native
