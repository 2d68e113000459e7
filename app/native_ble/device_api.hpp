// The device API: POST /api/ble/scan, /api/ble/connect and /api/ble/disconnect,
// the rider's way to the Bluetooth devices from the device dialog.
//
// The dispatcher hands every POST whose path begins with "/api/ble/" here when
// the bridge exists (outside replay mode), with the body as parsed by the
// strict JSON reader (null when the body is empty or not JSON). Refusals are
// `ApiError`s; Bluetooth failures are 502 replies {"message": text}, as they
// are texts of the platform rather than fixed sentences of the program.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app/http/api_error.hpp"
#include "app/app/http/http_message.hpp"
#include "app/native_ble/bluetooth_bridge.hpp"
#include "app/telemetry/telemetry_channel.hpp"

namespace torvi::native_ble {

inline constexpr std::string_view error_invalid_slot = "请选择有效的蓝牙设备类型。";
inline constexpr std::string_view error_invalid_device = "请选择扫描到的蓝牙设备。";
inline constexpr std::string_view error_trainer_busy = "请先退出训练并确认已释放阻力，再更换骑行台连接。";
inline constexpr std::string_view error_scan_interrupted = "蓝牙扫描中断。";
inline constexpr std::string_view error_shutting_down = "Torvi 正在退出。";

boost::asio::awaitable<std::expected<http::HttpResponse, http::ApiError>> handle_ble_request(
    std::shared_ptr<BluetoothBridge> bridge, std::optional<telemetry::TelemetrySender> telemetry,
    std::string path, nlohmann::ordered_json body);

}  // namespace torvi::native_ble
