/*
 * Reads the fan's address, device id and token from a JSON file in the data folder and keeps the
 * fan state in step with it. A load ends in one of three ways: a configuration, no file, or an
 * unusable file. The first load and every later reading pass through the same update function, so
 * a changed configuration always loses its verified mark.
 */
#include "app/fan/fan_config_file.hpp"

#include <arpa/inet.h>

#include <string>

#include "app/support/files.hpp"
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
  // The loop below reads two characters for each token byte, so the length must be settled first.
  if (text.size() != 32) return std::nullopt;
  miio::Token token{};
  for (std::size_t i = 0; i < token.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "af" gives 10 << 4 | 15 = 175.
    token[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return token;
}

}  // namespace

std::optional<miio::FanConfig> parse_fan_config(std::string_view text) {
  auto parsed = parse_json_strict(text);
  // A repeated key is refused, since it would leave open which value counts.
  if (!parsed || !parsed->is_object() || !first_duplicate_key(*parsed).empty()) return std::nullopt;
  const ordered_json* ip = find_member(*parsed, "ip");
  const ordered_json* did = find_member(*parsed, "did");
  const ordered_json* token = find_member(*parsed, "token");
  if (!ip || !did || !token || !ip->is_string() || !token->is_string()) return std::nullopt;
  const auto address = parse_ipv4(ip->get<std::string>());
  const auto device = json_as_u64(*did);
  const auto secret = parse_token(token->get<std::string>());
  // A device id above 32 bits is refused here; the cast below would otherwise cut it to another
  // id.
  if (!address || !device || *device > UINT32_MAX || !secret) return std::nullopt;
  return miio::FanConfig{*address, static_cast<std::uint32_t>(*device), *secret};
}

FanConfigFile load_fan_config(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / fan_config_file_name;
  const auto parse = [](std::string_view text) -> std::expected<miio::FanConfig, std::string> {
    if (auto config = parse_fan_config(text)) return *config;
    // The file's content is not told: it holds the token.
    return std::unexpected("not an address, a device id and a token");
  };
  auto loaded = load_data_file(path, max_fan_config_bytes, parse, "torvi::fan", "Fan configuration unusable",
                               DamagedFile::logged);
  // Two layers: the outer one fails when the file could not be used, the inner one is empty when
  // there is no configuration to use.
  if (!loaded) return UnusableFanConfig{unread_data_file(path)};
  if (!*loaded) return NoFanConfig{};
  return **loaded;
}

namespace {

void put_fan_config(FanState& state, const FanConfigFile& file) {
  const auto* config = std::get_if<miio::FanConfig>(&file);
  const auto* unusable = std::get_if<UnusableFanConfig>(&file);
  // An unusable file gives an empty value too, so it clears the previous configuration instead of
  // keeping it.
  const auto next = config ? std::optional(*config) : std::nullopt;
  // Another fan, or the same one elsewhere: its model is checked again.
  if (next != state.config) state.verified = false;
  // Replaced only after the comparison above, which needs the old value.
  state.config = next;
  state.config_error = unusable != nullptr;
  state.config_unread = unusable ? unusable->unread : std::nullopt;
}

}  // namespace

FanState load_fan_state(const std::filesystem::path& data_dir) {
  const FanConfigFile file = load_fan_config(data_dir);
  const auto* config = std::get_if<miio::FanConfig>(&file);
  FanState state = new_fan_state(data_dir, config ? std::optional(*config) : std::nullopt, false);
  // Also run on the first load, so that the error fields are set by the same rules as on a later
  // reading.
  put_fan_config(state, file);
  return state;
}

bool read_fan_config_again(FanState& state, ReadAgain when) {
  // `load_fan_config` appends the file name itself, so it is given the folder.
  const auto load = [&state] { return load_fan_config(state.config_path.parent_path()); };
  const auto file = read_data_file_again(state.config_path, when, load);
  // Nothing was read this time, so the state stays as it was.
  if (!file) return false;
  put_fan_config(state, *file);
  return true;
}

}  // namespace torvi::fan
