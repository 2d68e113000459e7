#include "app/app/telemetry_reports.hpp"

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

}  // namespace torvi::app
