/*
 * Builds and checks the miIO datagrams and turns their payload into JSON and back, without any
 * socket or kept state. A request goes from JSON text through padding and encryption to a packet
 * whose checksum is filled in last. A reply takes the opposite way: header and checksum first,
 * then decryption, then the JSON with its id. Key and IV both come from the token. The small
 * readers do not check lengths, so the size tests in the two reply checks must come before them.
 */
#include "app/miio/miio_packet.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "app/support/json_text.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::miio {
namespace {

Digest md5(std::span<const std::uint8_t> data) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

// Big-endian: the bytes 0x00 0x20 give 32. The caller makes sure that `at + 1` is in range.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

bool has_magic(std::span<const std::uint8_t> datagram) { return datagram[0] == 0x21 && datagram[1] == 0x31; }

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC without OpenSSL's own padding: the caller pads and unpads, so a
// bad pad is our "invalid miIO reply" rather than a library error.
std::vector<std::uint8_t> aes_cbc(std::span<const std::uint8_t> input, const CipherKeys& keys, bool encrypt) {
  // The input must be a whole number of 16-byte blocks: encrypt_text pads to that and
  // decrypt_reply refuses anything else. With padding off, the update call writes all the blocks
  // itself, so the output is as long as the input and no final step is needed.
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keys.key.data(), keys.iv.data(),
                    encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  std::vector<std::uint8_t> output(input.size());
  int written = 0;
  EVP_CipherUpdate(context.get(), output.data(), &written, input.data(), static_cast<int>(input.size()));
  return output;
}

}  // namespace

// The key is the MD5 of the token, the IV the MD5 of key and token in that order. Both ends must
// derive the same pair, so the order matters.
CipherKeys derive_keys(const Token& token) {
  CipherKeys keys{};
  keys.key = md5(token);
  std::array<std::uint8_t, 32> key_and_token{};
  std::copy(keys.key.begin(), keys.key.end(), key_and_token.begin());
  std::copy(token.begin(), token.end(), key_and_token.begin() + 16);
  keys.iv = md5(key_and_token);
  return keys;
}

Header hello_request() {
  Header hello{};
  // Everything after the magic and the length stays 0xFF, the device id and checksum fields
  // included.
  hello.fill(0xFF);
  hello[0] = 0x21;
  hello[1] = 0x31;
  hello[2] = 0x00;
  // Bytes 2 and 3 hold the length, 0x0020 = 32: the header alone.
  hello[3] = 0x20;
  return hello;
}

std::uint32_t header_device_id(std::span<const std::uint8_t> datagram) {
  // The casts come before the shifts because a byte is promoted to a signed int, which a shift by
  // 24 could overflow.
  return static_cast<std::uint32_t>(datagram[8]) << 24 | static_cast<std::uint32_t>(datagram[9]) << 16 |
         static_cast<std::uint32_t>(datagram[10]) << 8 | datagram[11];
}

bool is_hello_reply(std::span<const std::uint8_t> datagram, std::uint32_t did) {
  // The size is compared first, so the reads after it stay within the datagram. A hello reply's
  // checksum field is not looked at.
  return datagram.size() == header_size && has_magic(datagram) && read_u16(datagram, 2) == header_size &&
         header_device_id(datagram) == did;
}

std::string request_text(std::uint32_t id, std::string_view method, const nlohmann::ordered_json& params) {
  nlohmann::ordered_json request;
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  return compact_json(request);
}

std::vector<std::uint8_t> encrypt_text(std::string_view text, const CipherKeys& keys) {
  // From 1 to 16, never 0: 20 characters get 12 bytes, and 32 get a whole extra block. The
  // receiver can thus always read the pad's length from the last byte.
  const std::size_t pad = 16 - text.size() % 16;
  std::vector<std::uint8_t> padded(text.begin(), text.end());
  padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
  return aes_cbc(padded, keys, true);
}

Digest packet_checksum(std::span<const std::uint8_t> packet, const Token& token) {
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  // The token stands in the checksum's own field while hashing, so whatever that field held does
  // not count, and the result depends on the secret without sending it. The packet must reach at
  // least to the end of that field.
  std::copy(token.begin(), token.end(), copy.begin() + 16);
  return md5(copy);
}

std::expected<std::vector<std::uint8_t>, IoError> encode_request(const Header& hello_reply,
                                                                 const Token& token, std::string_view text) {
  if (text.size() > max_request_text) return std::unexpected(invalid_reply());
  const std::vector<std::uint8_t> cipher = encrypt_text(text, derive_keys(token));
  // Starting from the hello reply carries the fan's device id and its other header fields into the
  // request.
  std::vector<std::uint8_t> packet(hello_reply.begin(), hello_reply.end());
  const std::size_t length = header_size + cipher.size();
  // The length covers header and cipher, high byte first: 20 characters of text make 32 cipher
  // bytes, so 64, stored as 0x00 0x40.
  packet[2] = static_cast<std::uint8_t>(length >> 8);
  packet[3] = static_cast<std::uint8_t>(length);
  packet.insert(packet.end(), cipher.begin(), cipher.end());
  // Has to come last, since it covers the length and the encrypted payload.
  const Digest checksum = packet_checksum(packet, token);
  std::copy(checksum.begin(), checksum.end(), packet.begin() + 16);
  return packet;
}

bool is_fan_reply(std::span<const std::uint8_t> datagram, std::uint32_t did, const Token& token) {
  // A bare header is no reply; the subtraction cannot wrap because the first test has already
  // passed.
  if (datagram.size() <= header_size || datagram.size() - header_size > max_reply_payload) return false;
  if (!has_magic(datagram) || read_u16(datagram, 2) != datagram.size()) return false;
  if (header_device_id(datagram) != did) return false;
  const Digest checksum = packet_checksum(datagram, token);
  return std::equal(checksum.begin(), checksum.end(), datagram.begin() + 16);
}

std::expected<std::string, IoError> decrypt_reply(std::span<const std::uint8_t> payload,
                                                  const CipherKeys& keys) {
  // Guards back() below and the whole blocks that aes_cbc needs.
  if (payload.empty() || payload.size() % 16 != 0) return std::unexpected(invalid_reply());
  std::vector<std::uint8_t> plain = aes_cbc(payload, keys, false);
  const std::uint8_t pad = plain.back();
  // The range is checked before the pad is used as an offset; at least 16 bytes are there, so
  // end() - pad stays inside.
  if (pad < 1 || pad > 16) return std::unexpected(invalid_reply());
  if (!std::all_of(plain.end() - pad, plain.end(), [pad](std::uint8_t b) { return b == pad; })) {
    return std::unexpected(invalid_reply());
  }
  // Zero bytes left at the end of the text after the pad are dropped too, so that they do not
  // reach the strict JSON parser.
  plain.resize(plain.size() - pad);
  while (!plain.empty() && plain.back() == 0x00) plain.pop_back();
  return std::string(plain.begin(), plain.end());
}

ReplyOutcome read_reply_text(std::string_view text, std::uint32_t request_id) {
  auto parsed = parse_json_strict(text);
  if (!parsed) {
    const TextPosition end = text_position(text, text.size());
    // An error at the very end means the text was cut short; anywhere else it is malformed.
    const bool stopped_early = parsed.error().line == end.line && parsed.error().column == end.column;
    return IoError{stopped_early ? IoKind::unexpected_eof : IoKind::invalid_data, parsed.error().message};
  }
  const ordered_json* id = find_member(*parsed, "id");
  const auto id_value = id ? json_as_i64(*id) : std::nullopt;
  // A missing or different id is not an error: await_reply goes on listening for the right one.
  if (!id_value || *id_value != static_cast<std::int64_t>(request_id)) return IgnoreReply{};
  const ordered_json* result = find_member(*parsed, "result");
  // The id matched, so no better reply is awaited.
  if (!result) return invalid_reply();
  return *result;
}

}  // namespace torvi::miio
