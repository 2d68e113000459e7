/*
 * Turns a JSON request body into a typed action or a refusal, without carrying it out. The action
 * name is settled first and the port read only for "port", so a port sent with the other two is
 * ignored.
 */
#include "app/app/network/network_action.hpp"

#include <string>

namespace torvi::network {
namespace {

constexpr std::uint16_t lowest_saved_port = 1024;

// A JSON integer written without sign, fraction or exponent, 1024 to 65535.
std::optional<std::uint16_t> requested_port(const nlohmann::ordered_json& body) {
  const auto member = body.find("port");
  // Turns away -1, 8080.0 and "8080", which the parser stores as signed, floating-point and string
  // values.
  if (member == body.end() || !member->is_number_unsigned()) return std::nullopt;
  // Read as 64 bits and checked before the cast, which would wrap 73616 to 8080.
  const auto port = member->get<std::uint64_t>();
  if (port < lowest_saved_port || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::expected<NetworkAction, NetworkActionRefusal> read_network_action(const nlohmann::ordered_json& body) {
  const auto member = body.is_object() ? body.find("action") : body.end();
  if (!body.is_object() || member == body.end() || !member->is_string())
    return std::unexpected(NetworkActionRefusal::unknown_action);
  const std::string& action = member->get_ref<const std::string&>();
  if (action == "invite") return NetworkAction{.kind = NetworkActionKind::invite};
  if (action == "disable") return NetworkAction{.kind = NetworkActionKind::disable};
  if (action != "port") return std::unexpected(NetworkActionRefusal::unknown_action);
  const auto port = requested_port(body);
  if (!port) return std::unexpected(NetworkActionRefusal::port_out_of_range);
  return NetworkAction{.kind = NetworkActionKind::port, .port = *port};
}

}  // namespace torvi::network
