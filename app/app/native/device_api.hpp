// The device API: scanning for Bluetooth devices, connecting one to a sensor
// slot and disconnecting it, the rider's way to the devices from the device
// dialog.
//
// The dispatcher hands the device API's POST requests here when the bridge
// exists (outside replay mode), with the body as parsed by the strict JSON
// reader (null when the body is empty or not JSON). Refusals are
// `ApiError`s; Bluetooth failures are 502 replies {"message": text}, as they
// are texts of the platform rather than fixed sentences of the program.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app/http/api_error.hpp"
#include "app/http_message/http_message.hpp"
#include "app/native_ble/bluetooth_bridge.hpp"
#include "app/telemetry/telemetry_channel.hpp"

namespace torvi::app::native {

inline constexpr std::string_view error_invalid_slot = "请选择有效的蓝牙设备类型。";
inline constexpr std::string_view error_invalid_device = "请选择扫描到的蓝牙设备。";
inline constexpr std::string_view error_trainer_busy = "请先退出训练并确认已释放阻力，再更换骑行台连接。";
inline constexpr std::string_view error_scan_interrupted = "蓝牙扫描中断。";

// What a device API request asks for; `other` is a path below the device API
// that names no operation, which is answered 404 once the body and the
// control lock have been checked.
enum class BleOperation : std::uint8_t { scan, connect, disconnect, other };

boost::asio::awaitable<std::expected<http::HttpResponse, http::ApiError>> handle_ble_request(
    std::shared_ptr<native_ble::BluetoothBridge> bridge, std::optional<telemetry::TelemetrySender> telemetry,
    BleOperation operation, nlohmann::ordered_json body);

}  // namespace torvi::app::native
