#include "app/fan/fan_config_file.hpp"

#include <arpa/inet.h>

#include <string>

#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::fan {
namespace {

// The configuration is an address, a device id and a token.
constexpr std::uint64_t max_fan_config_bytes = std::uint64_t{64} * 1024;

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<miio::Token> parse_token(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  miio::Token token{};
  for (std::size_t i = 0; i < token.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    token[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return token;
}

}  // namespace

std::optional<miio::FanConfig> parse_fan_config(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object() || !first_duplicate_key(*parsed).empty()) return std::nullopt;
  const ordered_json* ip = find_member(*parsed, "ip");
  const ordered_json* did = find_member(*parsed, "did");
  const ordered_json* token = find_member(*parsed, "token");
  if (!ip || !did || !token || !ip->is_string() || !token->is_string()) return std::nullopt;
  const auto address = parse_ipv4(ip->get<std::string>());
  const auto device = json_as_u64(*did);
  const auto secret = parse_token(token->get<std::string>());
  if (!address || !device || *device > UINT32_MAX || !secret) return std::nullopt;
  return miio::FanConfig{*address, static_cast<std::uint32_t>(*device), *secret};
}

FanConfigFile load_fan_config(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / fan_config_file_name;
  auto text = read_file(path, max_fan_config_bytes);
  if (!text && !is_not_found(text.error()) && !is_damage(text.error())) {
    note_unreadable_data_file(path, text.error(), "torvi::fan");
    return UnusableFanConfig{};
  }
  note_data_file_read(path);
  if (!text) {
    if (is_not_found(text.error())) return NoFanConfig{};
    TORVI_LOG(warn, "torvi::fan", "Fan configuration unreadable", {"path", path.string()},
              {"error", text.error()});
    return UnusableFanConfig{};
  }
  auto config = parse_fan_config(*text);
  if (!config) {
    // The file's content is not logged: it holds the token.
    TORVI_LOG(warn, "torvi::fan", "Fan configuration unusable", {"path", path.string()});
    return UnusableFanConfig{};
  }
  return *config;
}

FanState load_fan_state(const std::filesystem::path& data_dir) {
  const FanConfigFile file = load_fan_config(data_dir);
  const auto* config = std::get_if<miio::FanConfig>(&file);
  return new_fan_state(data_dir, config ? std::optional(*config) : std::nullopt,
                       std::holds_alternative<UnusableFanConfig>(file));
}

bool read_fan_config_again(FanState& state) {
  if (!is_unread_data_file(state.config_path)) return false;
  const FanConfigFile file = load_fan_config(state.config_path.parent_path());
  if (is_unread_data_file(state.config_path)) return false;
  const auto* config = std::get_if<miio::FanConfig>(&file);
  state.config = config ? std::optional(*config) : std::nullopt;
  state.config_error = std::holds_alternative<UnusableFanConfig>(file);
  return true;
}

}  // namespace torvi::fan
