// The platform backend of builds without Bluetooth support: the program still
// runs, and every Bluetooth request answers with this error.
#include "app/native_ble/bluetooth_bridge.hpp"

namespace torvi::native_ble {

BleResult<std::shared_ptr<BleManager>> make_platform_ble_manager(boost::asio::any_io_executor) {
  return std::unexpected(std::string("this build has no Bluetooth backend"));
}

}  // namespace torvi::native_ble
