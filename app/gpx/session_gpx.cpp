#include "app/gpx/session_gpx.hpp"

#include <memory>

#include "app/gpx/gpx_export.hpp"
#include "app/history/stored_ride.hpp"

namespace torvi::gpx {
namespace {

// Points written into one piece of the file: about a megabyte of text.
constexpr std::size_t points_per_piece = 4096;

// The text of the chosen pass, handed to the file writer a piece at a time.
std::optional<recorder::GpxText> text_in_pieces(std::optional<RideGpxText> text) {
  if (!text) return std::nullopt;
  // Shared: the writer's function must be copyable, the points are not copied.
  auto shared = std::make_shared<RideGpxText>(std::move(*text));
  return [shared](std::string& piece) { return shared->write_more(piece, points_per_piece); };
}

}  // namespace

recorder::GpxBuild current_ride_gpx(const recorder::RideRecorder& recorder, const routes::Route& route,
                                    double rider_mass_kg) {
  if (recorder.rows.size() >= recorder.csv_row_count) {
    return [rows = recorder.rows, route, session_id = recorder.session_id,
            rider_mass_kg]() -> std::expected<std::optional<recorder::GpxText>, std::error_code> {
      return text_in_pieces(ride_gpx_text(rows, route, session_id, rider_mass_kg));
    };
  }
  // Rows were dropped from memory: the file streams through, a long ride's
  // rows are never held together, only the points of its track.
  return [data_dir = recorder.data_dir, session_id = recorder.session_id,
          rows = static_cast<std::size_t>(recorder.csv_row_count), route,
          rider_mass_kg]() -> std::expected<std::optional<recorder::GpxText>, std::error_code> {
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
    return text_in_pieces(std::move(*text));
  };
}

}  // namespace torvi::gpx
