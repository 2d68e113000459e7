/*
 * Wraps each code in its event type and passes it, with the optional sender, to one shared posting
 * call; nothing is stored here. The last function posts nothing: it turns a route id into the
 * source code that a ride-start report takes.
 */
#include "app/app/telemetry_reports.hpp"

#include "app/routes/route_origin.hpp"

namespace torvi::app {

void report_runtime_error(const std::optional<TelemetrySender>& telemetry,
                          telemetry::TelemetryErrorCode code) {
  telemetry::send_telemetry_event(telemetry, telemetry::RuntimeError{code});
}

void report_feature_used(const std::optional<TelemetrySender>& telemetry,
                         telemetry::TelemetryFeature feature) {
  telemetry::send_telemetry_event(telemetry, telemetry::FeatureUsed{feature});
}

void report_ride_started(const std::optional<TelemetrySender>& telemetry, telemetry::TelemetryMode mode,
                         telemetry::RouteSource route_source) {
  telemetry::send_telemetry_event(telemetry, telemetry::RideStarted{mode, route_source});
}

telemetry::RouteSource route_source_of(std::string_view route_id) {
  switch (routes::route_origin(route_id)) {
    case routes::RouteOrigin::strava:
      return telemetry::RouteSource::strava;
    case routes::RouteOrigin::gpx:
      return telemetry::RouteSource::gpx;
    // Breaks instead of returning, so a built-in route and a value outside the enumeration both
    // end at `bundled`.
    case routes::RouteOrigin::builtin:
      break;
  }
  return telemetry::RouteSource::bundled;
}

}  // namespace torvi::app
