// One miIO exchange with the fan: its own UDP socket, a hello to learn the
// fan's header, one encrypted request and the one reply that answers it. When
// the fan does not answer the hello at its known address, a broadcast hello
// finds it on the private networks; the address that answered is written back
// into the settings once the call has succeeded.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/miio/fan_config.hpp"
#include "app/miio/miio_error.hpp"

namespace torvi::miio {

// Where a discovery hello goes besides 255.255.255.255: the broadcast address
// of every interface on a private IPv4 network (host byte order).
using BroadcastTargets = std::expected<std::vector<std::uint32_t>, IoError> (*)();
std::expected<std::vector<std::uint32_t>, IoError> private_interface_broadcasts();

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ipv4(std::uint32_t address);

// Whether discovery may broadcast at all. Tests that run outside a network
// namespace of their own turn it off so nothing leaves the loopback.
struct Discovery {
  bool broadcast = true;
  BroadcastTargets targets = &private_interface_broadcasts;
};

// The reply's "result", or why there is none.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, IoError>> miio_call(
    FanConfig& config, std::string method, nlohmann::ordered_json params, Discovery discovery = {});

// A request id drawn uniformly from 1 to 2147483647.
std::uint32_t random_request_id();

}  // namespace torvi::miio
