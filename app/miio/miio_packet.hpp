// The miIO packet codec: the hello handshake, the encrypted request built on
// the fan's hello reply, and the checks every reply must pass. Pure functions;
// the exchange over UDP lives in miio_call.
//
// A packet is a 32-byte header (magic 0x2131, length, four opaque bytes, the
// device id, a stamp, an MD5 checksum) followed by AES-128-CBC ciphertext.
// The key is MD5(token), the IV MD5(key ‖ token); the checksum is the MD5 of
// the whole packet with the token standing in its own 16 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/miio/miio_error.hpp"

namespace torvi::miio {

using Token = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 16>;
using Header = std::array<std::uint8_t, 32>;

inline constexpr std::uint16_t miio_port = 54321;
inline constexpr std::size_t header_size = 32;
inline constexpr std::size_t receive_buffer_size = 2049;
inline constexpr std::size_t max_request_text = 2015;  // so the padded text fits 2016 bytes
inline constexpr std::size_t max_reply_payload = 2016;

struct CipherKeys {
  Digest key;  // MD5(token)
  Digest iv;   // MD5(key ‖ token)
};

CipherKeys derive_keys(const Token& token);

// 0x21 0x31 0x00 0x20 followed by 28 bytes 0xFF.
Header hello_request();

// A 32-byte hello reply with the magic, length 0x0020 and the fan's device id.
bool is_hello_reply(std::span<const std::uint8_t> datagram, std::uint32_t did);

// {"id":…,"method":…,"params":…}, compact, keys in this order.
std::string request_text(std::uint32_t id, std::string_view method, const nlohmann::ordered_json& params);

// PKCS#7-padded AES-128-CBC ciphertext of `text`.
std::vector<std::uint8_t> encrypt_text(std::string_view text, const CipherKeys& keys);

// The MD5 of `packet` with the token in place of bytes 16-31.
Digest packet_checksum(std::span<const std::uint8_t> packet, const Token& token);

// The request packet: the hello reply's header with the new length and the
// checksum, then the encrypted text. A text over 2015 bytes is refused.
std::expected<std::vector<std::uint8_t>, IoError> encode_request(const Header& hello_reply,
                                                                 const Token& token, std::string_view text);

// Whether a datagram is a well-formed reply of this fan: more than 32 bytes,
// a payload of at most 2016, the magic, its own size in the length field, the
// device id and a good checksum. Anything else is someone else's datagram.
bool is_fan_reply(std::span<const std::uint8_t> datagram, std::uint32_t did, const Token& token);

// The reply's JSON text: decrypted, the PKCS#7 padding and then every trailing
// NUL removed. A payload that is not whole blocks or is badly padded fails.
std::expected<std::string, IoError> decrypt_reply(std::span<const std::uint8_t> payload,
                                                  const CipherKeys& keys);

// What a decrypted reply means for the call that waits on `request_id`.
struct IgnoreReply {};  // answers another request: keep waiting
using ReplyOutcome = std::variant<IgnoreReply, nlohmann::ordered_json, IoError>;
ReplyOutcome read_reply_text(std::string_view text, std::uint32_t request_id);

// Bytes 8-11 of a header, big-endian.
std::uint32_t header_device_id(std::span<const std::uint8_t> datagram);

}  // namespace torvi::miio
