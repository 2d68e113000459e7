#include "app/gpx/session_gpx.hpp"

#include "app/gpx/gpx_export.hpp"
#include "app/history/stored_ride.hpp"

namespace torvi::gpx {

std::expected<std::optional<std::string>, std::error_code> current_ride_gpx(
    const recorder::RideRecorder& recorder, const routes::Route& route, double rider_mass_kg) {
  if (recorder.rows.size() >= recorder.csv_row_count) {
    return build_ride_gpx(recorder.rows, route, recorder.session_id, rider_mass_kg);
  }
  // Rows were dropped from memory: the file streams through, a long ride's
  // rows are never held together.
  const std::string csv_file_name = recorder::session_file_name(recorder.session_id, "csv");
  const auto read_rows = [&](const auto& add) -> std::expected<void, std::error_code> {
    auto reader =
        history::StoredRideReader::open(recorder.data_dir, csv_file_name, recorder::RideRowValues::exported);
    if (!reader) return std::unexpected(reader.error());
    recorder::RideRow row;
    for (;;) {
      const auto got = reader->next(row);
      if (!got) return std::unexpected(got.error());
      if (!*got) return {};
      add(row);
    }
  };
  auto text = streamed_ride_gpx_text(read_rows, route, recorder.session_id, rider_mass_kg,
                                     static_cast<std::size_t>(recorder.csv_row_count));
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  return std::move(**text).whole();
}

}  // namespace torvi::gpx
