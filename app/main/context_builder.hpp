// Builds the application context once at start-up: the data directory, the
// telemetry worker and the shared state every handler and task uses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/app/app_context.hpp"

namespace torvi::app {

struct ContextInputs {
  std::filesystem::path data_dir;  // absolute, made and held (lock_data_dir)
  std::uint16_t port = 0;
  bool replay = false;
  StopSignal stop;
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  // The disk work the blocking pool's threads wait for (the raw log, the
  // trainer's marker, the remembered devices); its threads wait for none.
  boost::asio::any_io_executor disk;
  std::optional<std::string> disable_telemetry;  // TORVI_DISABLE_TELEMETRY
};

// True when TORVI_DISABLE_TELEMETRY, trimmed, is "1", "true", "TRUE", "yes" or "YES".
bool telemetry_opted_out(const std::optional<std::string>& value);

std::expected<std::shared_ptr<const AppContext>, std::string> build_app_context(ContextInputs inputs);

}  // namespace torvi::app
