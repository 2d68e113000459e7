#include "app/gpx/session_gpx.hpp"

#include <memory>
#include <utility>

#include "app/gpx/gpx_export.hpp"
#include "app/history/stored_ride.hpp"

namespace torvi::gpx {
namespace {

// Points written into one piece of the file: about a megabyte of text.
constexpr std::size_t points_per_piece = 4096;

// The text of the chosen pass, handed to the file writer a piece at a time.
std::expected<std::optional<recorder::GpxText>, std::error_code> text_in_pieces(
    std::expected<std::optional<RideGpxText>, std::error_code> text) {
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  // Shared: the writer's function must be copyable, the text is not copied.
  auto shared = std::make_shared<RideGpxText>(std::move(**text));
  return recorder::GpxText(
      [shared](std::string& piece) { return shared->write_more(piece, points_per_piece); });
}

}  // namespace

OpenRideRows stored_ride_rows(std::filesystem::path data_dir, std::string csv_file_name) {
  return [data_dir = std::move(data_dir),
          csv_file_name = std::move(csv_file_name)]() -> std::expected<RideRowRead, std::error_code> {
    auto reader = history::StoredRideReader::open(data_dir, csv_file_name, recorder::RideRowValues::exported);
    if (!reader) return std::unexpected(reader.error());
    // The reader and the row it fills, which the export reads in place.
    auto state = std::make_shared<std::pair<history::StoredRideReader, recorder::RideRow>>(
        std::move(*reader), recorder::RideRow{});
    return [state]() -> std::expected<const recorder::RideRow*, std::error_code> {
      auto more = state->first.next(state->second);
      if (!more) return std::unexpected(more.error());
      return *more ? &state->second : nullptr;
    };
  };
}

recorder::GpxBuild current_ride_gpx(const recorder::RideRecorder& recorder, const routes::Route& route,
                                    double rider_mass_kg) {
  if (recorder.rows.size() >= recorder.csv_row_count) {
    return [rows = std::make_shared<const std::vector<recorder::RideRow>>(recorder.rows), route,
            session_id = recorder.session_id, rider_mass_kg]() {
      return text_in_pieces(
          RideGpxText::open(rows_in_memory(rows), route, session_id, rider_mass_kg, rows->size()));
    };
  }
  // Rows were dropped from memory: the file streams through, and a long
  // ride's rows are never held together, nor more than `max_kept_gpx_points`
  // points of its track.
  return [data_dir = recorder.data_dir, session_id = recorder.session_id,
          rows = static_cast<std::size_t>(recorder.csv_row_count), route, rider_mass_kg]() {
    return text_in_pieces(
        RideGpxText::open(stored_ride_rows(data_dir, recorder::session_file_name(session_id, "csv")), route,
                          session_id, rider_mass_kg, rows));
  };
}

}  // namespace torvi::gpx
