/*
 * Replays one request: the body is first read into a batch, then each event moves the replay clock
 * to its time and goes to the recorder, and at last the clock may run on to the batch's end time.
 * Both kinds of step go through one local function, which holds the request to its budget of
 * replayed time. The first failure ends the work without undoing earlier steps.
 */
#include "app/app/handlers/replay_ingest.hpp"

#include <optional>

#include "app/app/handlers/replay_batch.hpp"
#include "app/app/runtime/replay_clock.hpp"
#include "app/recorder/ride_recorder.hpp"

namespace torvi::handlers {
namespace {

constexpr http::ApiError not_an_object{"回放请求需要 JSON 对象。", 400};
constexpr http::ApiError missing_time{"回放事件需要原始时间戳。", 400};

}  // namespace

std::expected<http::HttpResponse, http::ApiError> handle_replay_ingest(app::RideRuntime& runtime,
                                                                       const nlohmann::ordered_json& body) {
  const std::optional<ReplayBatch> batch = read_replay_batch(body);
  if (!batch) return std::unexpected(not_an_object);
  if (!runtime.replay_clock) runtime.replay_clock.emplace();
  // The request's budget of replayed time starts at the clock's last accepted
  // time, or at the first time this request gets accepted.
  std::optional<std::int64_t> budget_base = runtime.replay_clock->last_event_ms;
  auto advance = [&](std::int64_t t,
                     std::optional<std::int64_t> start) -> std::expected<void, http::ApiError> {
    // The range check goes first: it keeps `t - *budget_base` within 64 bits.
    if (!app::replay_time_acceptable(*runtime.replay_clock, t))
      return std::unexpected(app::replay_time_refused);
    // The base stays put for the whole request, so many small steps cannot add up to more than the
    // span. With a base of 1000, 86401000 still passes and 86401001 is refused.
    if (budget_base && t - *budget_base > replay_request_span_ms)
      return std::unexpected(app::replay_time_refused);
    auto advanced = app::advance_replay_clock(runtime, t, start);
    // Set only after the clock took the time, so a refused one never becomes the base.
    if (advanced && !budget_base) budget_base = t;
    return advanced;
  };

  for (const ReplayEvent& replayed : batch->events) {
    if (auto advanced = advance(replayed.at_ms, batch->start_tick); !advanced)
      return std::unexpected(advanced.error());
    const nlohmann::json event = *replayed.event;
    if (auto ingested = recorder::ingest_packet(runtime.recorder, runtime.sensors, event, replayed.at_ms);
        !ingested) {
      return std::unexpected(
          http::local_storage_error(ingested.error(), recorder::session_files_text(runtime.recorder)));
    }
  }
  // Checked after the loop, so the events before the untimed one are already applied; the run to
  // the end time is skipped.
  if (batch->event_without_time) return std::unexpected(missing_time);
  if (batch->through) {
    if (auto advanced = advance(*batch->through, std::nullopt); !advanced)
      return std::unexpected(advanced.error());
  }
  return http::HttpResponse{204, {}, {}};
}

}  // namespace torvi::handlers
