// The posting operations for telemetry events that carry a code. They may be
// called from any thread or task, also while holding the RideRuntime lock:
// posting takes no lock of the program and never waits.
#pragma once

#include <optional>
#include <string_view>

#include "app/telemetry/telemetry_channel.hpp"

namespace torvi::app {

using telemetry::TelemetrySender;

void report_runtime_error(const std::optional<TelemetrySender>& telemetry,
                          telemetry::TelemetryErrorCode code);
void report_feature_used(const std::optional<TelemetrySender>& telemetry,
                         telemetry::TelemetryFeature feature);
void report_ride_started(const std::optional<TelemetrySender>& telemetry, telemetry::TelemetryMode mode,
                         telemetry::RouteSource route_source);

// The route source code of a ride started on the route `route_id`.
telemetry::RouteSource route_source_of(std::string_view route_id);

}  // namespace torvi::app
