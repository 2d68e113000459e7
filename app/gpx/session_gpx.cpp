#include "app/gpx/session_gpx.hpp"

#include "app/gpx/gpx_export.hpp"
#include "app/history/stored_ride.hpp"

namespace torvi::gpx {

recorder::GpxBuild current_ride_gpx(const recorder::RideRecorder& recorder, const routes::Route& route,
                                    double rider_mass_kg) {
  if (recorder.rows.size() >= recorder.csv_row_count) {
    return [rows = recorder.rows, route, session_id = recorder.session_id,
            rider_mass_kg]() -> std::expected<std::optional<std::string>, std::error_code> {
      return build_ride_gpx(rows, route, session_id, rider_mass_kg);
    };
  }
  // Rows were dropped from memory: the file streams through, a long ride's
  // rows are never held together.
  return [data_dir = recorder.data_dir, session_id = recorder.session_id,
          rows = static_cast<std::size_t>(recorder.csv_row_count), route,
          rider_mass_kg]() -> std::expected<std::optional<std::string>, std::error_code> {
    const std::string csv_file_name = recorder::session_file_name(session_id, "csv");
    const auto read_rows = [&](const auto& add) -> std::expected<void, std::error_code> {
      auto reader =
          history::StoredRideReader::open(data_dir, csv_file_name, recorder::RideRowValues::exported);
      if (!reader) return std::unexpected(reader.error());
      recorder::RideRow row;
      for (;;) {
        const auto got = reader->next(row);
        if (!got) return std::unexpected(got.error());
        if (!*got) return {};
        add(row);
      }
    };
    auto text = streamed_ride_gpx_text(read_rows, route, session_id, rider_mass_kg, rows);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::nullopt;
    return std::move(**text).whole();
  };
}

}  // namespace torvi::gpx
