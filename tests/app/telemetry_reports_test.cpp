/*
 * Posts three telemetry reports into a channel and reads them back in the same order, checking the
 * kind and the codes of each.
 */
#include "app/app/telemetry_reports.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace torvi::app {
namespace {

using namespace telemetry;
using namespace std::chrono_literals;

TEST(TelemetryReports, PostTheirEventWithItsCodes) {
  auto [sender, receiver] = make_telemetry_channel();
  const std::optional<TelemetrySender> telemetry = sender;
  report_ride_started(telemetry, TelemetryMode::slope, RouteSource::gpx);
  report_feature_used(telemetry, TelemetryFeature::slope_difficulty_changed);
  report_runtime_error(telemetry, TelemetryErrorCode::trainer_control_lost);

  // A wait of 0 ms is enough only if a report is already in the channel when its call returns.
  auto started = receiver.receive_for(0ms);
  ASSERT_TRUE(started && std::holds_alternative<RideStarted>(*started));
  EXPECT_EQ(std::get<RideStarted>(*started).mode, TelemetryMode::slope);
  EXPECT_EQ(std::get<RideStarted>(*started).route_source, RouteSource::gpx);
  auto feature = receiver.receive_for(0ms);
  ASSERT_TRUE(feature && std::holds_alternative<FeatureUsed>(*feature));
  EXPECT_EQ(std::get<FeatureUsed>(*feature).feature, TelemetryFeature::slope_difficulty_changed);
  auto error = receiver.receive_for(0ms);
  ASSERT_TRUE(error && std::holds_alternative<RuntimeError>(*error));
  // The number itself is compared, so renumbering the enum fails here even though its names stay
  // the same.
  EXPECT_EQ(static_cast<int>(std::get<RuntimeError>(*error).code), 3);
}

}  // namespace
}  // namespace torvi::app
