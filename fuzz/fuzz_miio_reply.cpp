// The miIO reply decoder on arbitrary bytes. The first byte picks what the
// rest is: a datagram as it comes off the network (checked against a fixed
// device id and token), or the JSON text, or the ciphertext, of a reply that
// the fan with that token could send, wrapped into a packet whose header and
// checksum are right so that the decryption and the JSON reading are reached.
// A packet built that way must pass the checks, and a text must come back as
// it went in, less its trailing NULs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/miio/miio_packet.hpp"

using namespace torvi::miio;

namespace {

constexpr std::uint32_t did = 0x12345678;
constexpr std::uint32_t request_id = 1;
constexpr Token token{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// A hello reply of the fan: the magic, length 32, the device id, stamp 0xabc.
Header hello_reply() {
  Header header = hello_request();
  std::fill(header.begin() + 4, header.end(), 0x00);
  for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<std::uint8_t>(did >> (24 - 8 * i));
  header[14] = 0x0a;
  header[15] = 0xbc;
  return header;
}

void read_packet(std::span<const std::uint8_t> datagram, bool must_pass) {
  if (!is_fan_reply(datagram, did, token)) {
    if (must_pass) __builtin_trap();
    return;
  }
  const auto text = decrypt_reply(datagram.subspan(header_size), derive_keys(token));
  if (text) (void)read_reply_text(*text, request_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:  // a datagram off the network
      (void)is_hello_reply(rest, did);
      read_packet(rest, false);
      break;
    case 1: {  // the JSON text of a reply
      const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      const auto packet = encode_request(hello_reply(), token, text);
      if (!packet) break;
      if (!is_fan_reply(*packet, did, token)) __builtin_trap();
      const auto decrypted = decrypt_reply(std::span(*packet).subspan(header_size), derive_keys(token));
      std::string_view expected = text;
      while (!expected.empty() && expected.back() == '\0') expected.remove_suffix(1);
      if (!decrypted || *decrypted != expected) __builtin_trap();
      (void)read_reply_text(*decrypted, request_id);
      break;
    }
    default: {  // the ciphertext of a reply
      if (rest.empty() || rest.size() > max_reply_payload) break;
      const Header header = hello_reply();
      std::vector<std::uint8_t> packet(header.begin(), header.end());
      packet.insert(packet.end(), rest.begin(), rest.end());
      packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
      packet[3] = static_cast<std::uint8_t>(packet.size());
      const Digest checksum = packet_checksum(packet, token);
      std::copy(checksum.begin(), checksum.end(), packet.begin() + 16);
      read_packet(packet, true);
      break;
    }
  }
  return 0;
}
