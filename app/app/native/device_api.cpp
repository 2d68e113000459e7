/*
 * Carries out one device request, from the parsed body to the reply. A scan branches off early: it
 * needs no slot and does not take the control lock. The other operations need a slot and pass the
 * trainer gate, which they share with the workout control, so a trainer in use by a workout is not
 * swapped. Failures of the Bluetooth layer become 502 replies and are also reported to telemetry,
 * while refusals return as ApiErrors.
 */
#include "app/app/native/device_api.hpp"

#include "app/app/native/control_messages.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/native_ble/device_request.hpp"
#include "app/support/json_text.hpp"
#include "app/support/log.hpp"
#include "app/support/task_handle.hpp"

namespace torvi::app::native {

using namespace native_ble;

namespace {

using Reply = std::expected<http::HttpResponse, http::ApiError>;

constexpr std::string_view api_target = "torvi::app::native";

http::HttpResponse empty_reply(std::uint16_t status) {
  http::HttpResponse response;
  response.status = status;
  return response;
}

// 502 {"message": text}, logged at debug level.
http::HttpResponse bluetooth_failure(const std::string& text) {
  TORVI_LOG(debug, api_target, "Bluetooth operation failed", {"reason", text});
  http::HttpResponse response = http::json_response(compact_json(nlohmann::json{{"message", text}}));
  response.status = 502;
  return response;
}

// The scan runs as a task of its own, so a request that goes away never
// leaves the scan lock held; the request waits for the task's end here.
awaitable<void> scan_into(std::shared_ptr<BluetoothBridge> bridge,
                          std::shared_ptr<std::optional<BleResult<ScanResult>>> result) {
  *result = co_await run_ble_scan(std::move(bridge));
}

// None: the task did not complete.
awaitable<std::optional<BleResult<ScanResult>>> scan_as_task(std::shared_ptr<BluetoothBridge> bridge) {
  // Shared with the task, so the place it writes to still exists if the waiting request is
  // destroyed first.
  auto result = std::make_shared<std::optional<BleResult<ScanResult>>>();
  // Copied out before the bridge is moved: the arguments of spawn have no fixed order, so reading
  // it there could hit an emptied pointer.
  const auto executor = bridge->executor;
  const support::TaskHandle scan =
      support::TaskHandle::spawn(executor, scan_into(std::move(bridge), result), "bluetooth scan");
  co_await scan.wait();
  co_return std::move(*result);
}

}  // namespace

awaitable<Reply> handle_ble_request(std::shared_ptr<BluetoothBridge> bridge,
                                    std::optional<telemetry::TelemetrySender> telemetry,
                                    BleOperation operation, nlohmann::ordered_json body) {
  std::optional<DeviceRequest> request = read_device_request(body);
  // Refuses a body that cannot be read at all; a readable body without a slot passes here and is
  // refused further down unless the operation is a scan.
  if (!request) co_return std::unexpected(http::ApiError{error_invalid_slot, 400});
  TORVI_LOG(debug, api_target, "Bluetooth operation requested",
            {"slot", request->slot ? sensors::slot_log_name(*request->slot) : std::string_view("None")});

  if (operation == BleOperation::scan) {
    std::optional<BleResult<ScanResult>> scanned = co_await scan_as_task(bridge);
    // Two layers are unwrapped here: an empty optional means the task ended without storing a
    // result, an error inside it means that the scan itself failed.
    if (!scanned) co_return std::unexpected(http::ApiError{error_scan_interrupted, 500});
    if (!*scanned) {
      report_runtime_error(telemetry, telemetry::TelemetryErrorCode::ble_scan_failed);
      co_return bluetooth_failure(scanned->error());
    }
    const ScanResult& result = **scanned;
    // Without a slot the reply describes the whole scan; with one it holds just the device list
    // for that slot.
    if (!request->slot) co_return http::json_response(compact_json(ble_devices_json(result)));
    // Parentheses are deliberate: with braces nlohmann can take the list as an initializer list
    // and wrap it in one more array.
    nlohmann::json devices(slot_device_list(result.devices, *request->slot));
    co_return http::json_response(compact_json(nlohmann::json{{"devices", std::move(devices)}}));
  }

  if (!request->slot) co_return std::unexpected(http::ApiError{error_invalid_slot, 400});
  const sensors::Slot slot = *request->slot;

  // For the trainer the lock is held across the whole change, so no workout
  // starts and no control tick runs meanwhile; for the others only the check.
  support::AsyncLockGuard control = co_await bridge->trainer_gate.lock.lock();
  // The flag is read under the lock because the shutdown release sets it there; a request that was
  // waiting for the lock meanwhile is refused instead of connecting again.
  if (bridge->trainer_gate.shutting_down) co_return std::unexpected(shutting_down);
  if (slot == sensors::Slot::trainer) {
    if (bridge->trainer_gate.workout_holds_trainer) {
      co_return std::unexpected(http::ApiError{error_trainer_busy, 409});
    }
  } else {
    // Heart, power and cadence sensors do not affect trainer control, so a slow connect to one of
    // them must not hold up the control tick.
    control.release();
  }

  if (operation == BleOperation::disconnect) {
    co_await disconnect_ble_slot(bridge, slot);
    co_return empty_reply(204);
  }
  if (operation == BleOperation::connect) {
    // The id is limited to 256 bytes and must not be empty; whether it names a known device is
    // left to the connect call.
    if (!request->id || request->id->empty() || request->id->size() > 256) {
      co_return std::unexpected(http::ApiError{error_invalid_device, 400});
    }
    BleResult<void> started = co_await connect_ble_slot(bridge, slot, *request->id);
    if (!started) {
      report_runtime_error(telemetry, telemetry::TelemetryErrorCode::ble_connect_failed);
      co_return bluetooth_failure(started.error());
    }
    co_return empty_reply(202);
  }
  co_return empty_reply(404);
}

}  // namespace torvi::app::native
