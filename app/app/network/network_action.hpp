// The actions of the network settings as read from a request body: invite
// (start sharing and make a pairing code), disable, or save the port for the
// next start. Pure.
#pragma once

#include <cstdint>
#include <expected>

#include <nlohmann/json.hpp>

namespace torvi::network {

enum class NetworkActionKind : std::uint8_t { invite, disable, port };

struct NetworkAction {
  NetworkActionKind kind = NetworkActionKind::invite;
  std::uint16_t port = 0;  // the port to save, 1024 to 65535; for `port` only
};

enum class NetworkActionRefusal : std::uint8_t { unknown_action, port_out_of_range };

// {"action": "invite"}, {"action": "disable"} or {"action": "port", "port": N}
// with N a JSON integer written without sign, fraction or exponent.
std::expected<NetworkAction, NetworkActionRefusal> read_network_action(const nlohmann::ordered_json& body);

}  // namespace torvi::network
