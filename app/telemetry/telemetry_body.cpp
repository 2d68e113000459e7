/*
 * Turns a queued telemetry event into its JSON request body. The members common to all kinds are
 * written first, then the variant is visited twice: once for the event name and once for the
 * members of that kind. Enum values become words through tables indexed by the enumerator's
 * number, so the tables here and the enums in the event header must change together.
 */
#include "app/telemetry/telemetry_body.hpp"

#include <array>

#include "app/support/json_writer.hpp"

namespace torvi::telemetry {
namespace {

// The enumerator's value is the index, with no range check, so each enum must count up from 0
// without gaps and its table must list the words in the same order. RouteSource::gpx is 2 and
// reads route_source_texts[2], "gpx".
template <typename Code, std::size_t N>
std::string_view code_text(const std::array<std::string_view, N>& table, Code code) {
  return table[static_cast<std::size_t>(code)];
}

constexpr std::array<std::string_view, 5> protocol_texts = {"fe_c", "ftms", "cps", "hrs", "csc"};
constexpr std::array<std::string_view, 3> mode_texts = {"slope", "erg", "free"};
constexpr std::array<std::string_view, 3> route_source_texts = {"bundled", "strava", "gpx"};
constexpr std::array<std::string_view, 4> duration_texts = {"under15m", "m15_to30", "m30_to60", "over60m"};
constexpr std::array<std::string_view, 3> dropout_texts = {"none", "one_to_two", "three_plus"};
constexpr std::array<std::string_view, 3> outcome_texts = {"saved_local", "saved_strava", "discarded"};
constexpr std::array<std::string_view, 11> feature_texts = {"route_strava_import",
                                                            "route_gpx_import",
                                                            "erg_builtin_workout",
                                                            "erg_free_power",
                                                            "slope_difficulty_changed",
                                                            "lan_paired",
                                                            "strava_connected",
                                                            "export_fit",
                                                            "export_gpx",
                                                            "export_csv",
                                                            "update_staged"};
// Three words to a row: trainer_control_lost has the value 3 and so is the first word of the
// second row. A word inserted in the middle would shift every later code to a wrong name; with too
// few words for the stated size, the last ones would silently be empty.
constexpr std::array<std::string_view, 9> error_texts = {
    "ble_scan_failed",      "ble_connect_failed",     "ble_mid_ride_dropout",
    "trainer_control_lost", "strava_auth_failed",     "strava_upload_failed",
    "route_import_failed",  "recording_write_failed", "update_download_failed"};

// std::visit needs an overload for each alternative of TelemetryEvent, so a new kind of event does
// not compile until both this visitor and KindMembers handle it.
struct EventName {
  std::string_view operator()(const AppLaunch&) const { return "app_launch"; }
  std::string_view operator()(const BleConnected&) const { return "ble_connected"; }
  std::string_view operator()(const RideStarted&) const { return "ride_started"; }
  std::string_view operator()(const RideFinished&) const { return "ride_finished"; }
  std::string_view operator()(const FeatureUsed&) const { return "feature_used"; }
  std::string_view operator()(const RuntimeError&) const { return "runtime_error"; }
  // enqueue_telemetry turns Stop away, so it puts no body with this empty name in the queue.
  std::string_view operator()(const Stop&) const { return {}; }
};

void write_telemetry_mode(ObjectWriter& object, TelemetryMode mode) {
  object.add("mode", code_text(mode_texts, mode));
}

// The members that follow "event", in the kind's order.
struct KindMembers {
  // Borrowed, so the visit has to happen while the object is still open: after "event" is added
  // and before close().
  ObjectWriter& object;
  void operator()(const AppLaunch&) const {}
  void operator()(const Stop&) const {}
  void operator()(const BleConnected& e) const {
    object.add("slot", sensors::slot_name(e.slot));
    object.add("protocol", code_text(protocol_texts, e.protocol));
    object.add("can_control", e.can_control);
  }
  void operator()(const RideStarted& e) const {
    write_telemetry_mode(object, e.mode);
    object.add("route_source", code_text(route_source_texts, e.route_source));
  }
  void operator()(const RideFinished& e) const {
    write_telemetry_mode(object, e.mode);
    object.add("duration", code_text(duration_texts, e.duration));
    std::vector<std::string_view> slot_names;
    slot_names.reserve(e.sensors.size());
    for (sensors::Slot slot : e.sensors) slot_names.push_back(sensors::slot_name(slot));
    object.add("sensors", slot_names);
    object.add("lan_share", e.lan_share);
    object.add("strava_upload", e.strava_upload);
    // An unset optional leaves its member out altogether instead of writing null. A ride with none
    // of the four set ends with "strava_upload".
    if (e.outcome) object.add("outcome", code_text(outcome_texts, *e.outcome));
    if (e.route_source) object.add("route_source", code_text(route_source_texts, *e.route_source));
    if (e.trainer_protocol) object.add("trainer_protocol", code_text(protocol_texts, *e.trainer_protocol));
    if (e.ble_dropouts) object.add("ble_dropouts", code_text(dropout_texts, *e.ble_dropouts));
  }
  void operator()(const FeatureUsed& e) const { object.add("feature", code_text(feature_texts, e.feature)); }
  void operator()(const RuntimeError& e) const { object.add("code", code_text(error_texts, e.code)); }
};

}  // namespace

std::string_view telemetry_event_name(const TelemetryEvent& event) { return std::visit(EventName{}, event); }

// The body depends on the identity, the target and the event but not on `attempts`, so a retry
// sends the same members as the first try. For FeatureUsed with lan_paired it ends with
// "event":"feature_used","feature":"lan_paired".
std::string telemetry_event_body(const QueuedEvent& queued) {
  std::string body;
  TextOut out(body);
  ObjectWriter object(out);
  object.add("device", queued.device_id);
  object.add("version", queued.version);
  build_target::write_build_target(object, queued.target);
  object.add("event", telemetry_event_name(queued.event));
  std::visit(KindMembers{object}, queued.event);
  object.close();
  // Flushed explicitly, since the return value may be formed before the destructor of `out` runs.
  out.flush();
  return body;
}

}  // namespace torvi::telemetry
