// POST /api/replay/ingest (replay mode, local clients only): a batch of
// recorded sensor events, each stamped with the time it was received, is
// replayed into the ride: the replay clock runs every ride tick due before an
// event, then the event goes to the recorder as a live notification would.
// The dispatcher holds the ride lock for the whole batch.
#pragma once

#include <cstdint>
#include <expected>

#include <nlohmann/json.hpp>

#include "app/app/http/api_error.hpp"
#include "app/app/ride_runtime.hpp"
#include "app/http_message/http_message.hpp"

namespace torvi::handlers {

// How much replayed time one request may cover past the clock's last accepted
// time: one day of ticks, so a single request holds the ride lock for seconds
// at most, however its events are spaced.
inline constexpr std::int64_t replay_request_span_ms = 86400000;

// 204 on success. A body that is not a JSON object is refused with 400; a
// failing event ends the batch and the events before it stay applied.
std::expected<http::HttpResponse, http::ApiError> handle_replay_ingest(app::RideRuntime& runtime,
                                                                       const nlohmann::ordered_json& body);

}  // namespace torvi::handlers
