#include "app/gpx/session_gpx.hpp"

#include "app/gpx/gpx_export.hpp"
#include "app/history/stored_ride.hpp"

namespace torvi::gpx {

std::expected<std::optional<std::string>, std::error_code> current_ride_gpx(
    const recorder::RideRecorder& recorder, const routes::Route& route, double rider_mass_kg) {
  if (recorder.rows.size() >= recorder.csv_row_count) {
    return build_ride_gpx(recorder.rows, route, recorder.session_id, rider_mass_kg);
  }
  auto stored = history::load_stored_ride(recorder.data_dir,
                                          recorder::session_file_name(recorder.session_id, "csv"), route.id);
  if (!stored) return std::unexpected(stored.error());
  return build_ride_gpx(stored->rows, route, recorder.session_id, rider_mass_kg);
}

}  // namespace torvi::gpx
