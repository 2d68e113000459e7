// The sensor event decoder on arbitrary JSON events. The input is a list of
// lines, each one event applied to the same state 137 ms after the previous
// one; a line "#<integer>" sets the receive time instead, so extreme clocks
// are explored too. After every event the merged metrics and the live
// document are computed and written out, as the ride tick and the API would.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/sensors/live_metrics.hpp"
#include "app/sensors/sensor_state.hpp"

using namespace torvi::sensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  SensorState state;
  std::int64_t now = 1'765'000'000'000;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);

    if (!line.empty() && line.front() == '#') {
      std::from_chars(line.data() + 1, line.data() + line.size(), now);
      continue;
    }
    now = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) + 137U);
    const Json event = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded()) continue;
    if (const auto out = decode_sensor_packet(state, event, now)) {
      // The raw-log line is written by hand; it must always be one JSON object.
      const Json record = Json::parse(out->record_text, nullptr, /*allow_exceptions=*/false);
      if (!record.is_object() || out->record_text.find('\n') != std::string::npos) __builtin_trap();
    }
    (void)merged_metrics(state, now);
    (void)detect_riding_activity(state, now);
    (void)trainer_readings(state, now);
    std::string live_text;
    torvi::TextOut live_out(live_text);
    append_json_value(live_out, live_sensor_values(state, now));
    live_out.flush();
    // Written by hand as well; it must always be one JSON object.
    if (!Json::parse(live_text, nullptr, /*allow_exceptions=*/false).is_object()) __builtin_trap();
    (void)state.sensor_status.text();
  }
  return 0;
}
