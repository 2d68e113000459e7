/*
 * Checks the miIO packet functions on bytes in memory, with no socket: key derivation, framing of
 * requests, acceptance of hello and reply datagrams, decryption, and the reading of the decrypted
 * text. fan_hello, packet_token and test_did belong together, since the header carries that device
 * id and fan_reply encrypts with that token. Most refusal cases start from valid data and spoil
 * one property, so the refusal can be traced to it.
 */
#include "app/miio/miio_packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvi::miio {
namespace {

// Writes the high nibble first, so 0x2f becomes "2f".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

constexpr Token packet_token{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr std::uint32_t test_did = 0x12345678;

// A hello reply as the fan sends it: bytes 4-7 zero, the device id, stamp 0xabc.
Header fan_hello() {
  // Value initialization zeroes the bytes not set below. The length is big-endian in bytes 2-3
  // (0x0020 = 32), and the stamp fills bytes 12-15.
  Header header{};
  header[0] = 0x21;
  header[1] = 0x31;
  header[3] = 0x20;
  header[8] = 0x12;
  header[9] = 0x34;
  header[10] = 0x56;
  header[11] = 0x78;
  header[14] = 0x0a;
  header[15] = 0xbc;
  return header;
}

// A reply datagram is built like a request: the fan's header, then ciphertext.
std::vector<std::uint8_t> fan_reply(std::string_view text) {
  // The result is dereferenced unchecked, so the text must not exceed max_request_text.
  return *encode_request(fan_hello(), packet_token, text);
}

TEST(MiioPacket, KeyAndIvComeFromTheToken) {
  const CipherKeys keys = derive_keys(packet_token);
  EXPECT_EQ(hex(keys.key), "6e8311168ee16d6aa1aa48c64145003c");
  EXPECT_EQ(hex(keys.iv), "6f434fa9acd75da73e5fb999f641cda2");
}

TEST(MiioPacket, RequestPacketMatchesTheGoldenBytes) {
  const std::string text = request_text(1, "miIO.info", nlohmann::ordered_json::array());
  EXPECT_EQ(text, R"({"id":1,"method":"miIO.info","params":[]})");
  const auto packet = encode_request(fan_hello(), packet_token, text);
  ASSERT_TRUE(packet);
  // The length field 0x0050 is 80: a 32-byte header plus 48 bytes of ciphertext, which is the
  // 41-byte text padded to three blocks. Device id and stamp are carried over from the hello.
  EXPECT_EQ(hex(*packet),
            "21310050000000001234567800000abcf6a68e94df5e3fb68a8c084bfdb6fc67a5516ec6151955dc2bb2d43e7c84c183"
            "52a39a7f22"
            "fd2903d282a5783c6d56ac8c9c7629130a25fac17d38175c1a7799");
}

TEST(MiioPacket, HelloRequestIsMagicLengthAndOnes) {
  // Four bytes of magic and length, then 28 bytes of 0xff, make up the 32-byte header.
  EXPECT_EQ(hex(hello_request()), "21310020" + std::string(56, 'f'));
}

TEST(MiioPacket, RequestTextUpTo2015BytesFitsOnePacket) {
  const std::string longest(max_request_text, 'x');
  const auto packet = encode_request(fan_hello(), packet_token, longest);
  ASSERT_TRUE(packet);
  // 2015 bytes of text and one byte of padding fill 126 blocks, or 2016 bytes; the header brings
  // that to 2048. One more character would need a whole extra block of padding.
  EXPECT_EQ(packet->size(), 2048u);
  // The shift binds tighter than the or: 0x08 << 8 | 0x00 is 2048.
  EXPECT_EQ((*packet)[2] << 8 | (*packet)[3], 2048);

  const auto refused = encode_request(fan_hello(), packet_token, longest + "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::invalid_data);
  EXPECT_EQ(refused.error().message, "invalid miIO reply");
}

TEST(MiioPacket, HelloReplyChecks) {
  Header good = fan_hello();
  EXPECT_TRUE(is_hello_reply(good, test_did));
  EXPECT_FALSE(is_hello_reply(good, test_did + 1)) << "another fan";
  // The first 32 bytes stay valid, so the size of the datagram alone must cause the refusal.
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_FALSE(is_hello_reply(longer, test_did)) << "33 bytes";
  Header wrong_length = good;
  // Here the datagram has 32 bytes but claims 33.
  wrong_length[3] = 0x21;
  EXPECT_FALSE(is_hello_reply(wrong_length, test_did));
  Header wrong_magic = good;
  wrong_magic[1] = 0x32;
  EXPECT_FALSE(is_hello_reply(wrong_magic, test_did));
}

TEST(MiioPacket, ReplyChecksRefuseForeignDatagrams) {
  const std::vector<std::uint8_t> good = fan_reply(R"({"id":7,"result":["ok"]})");
  EXPECT_TRUE(is_fan_reply(good, test_did, packet_token));

  struct Case {
    const char* name;
    std::size_t byte;  // one bit of it is flipped
  };
  // Offsets 0, 3 and 11 lie in the header fields, 20 in the checksum at bytes 16-31, and 40 in the
  // ciphertext.
  for (const Case& c : {Case{"magic", 0}, Case{"length", 3}, Case{"device id", 11}, Case{"checksum", 20},
                        Case{"payload", 40}}) {
    std::vector<std::uint8_t> spoiled = good;
    spoiled[c.byte] ^= 0x01;
    EXPECT_FALSE(is_fan_reply(spoiled, test_did, packet_token)) << c.name;
  }
  // The header still states the full length, which 32 bytes no longer match.
  EXPECT_FALSE(is_fan_reply(std::span(good).first(32), test_did, packet_token)) << "header only";
  EXPECT_FALSE(is_fan_reply(good, test_did, Token{})) << "another token";
}

TEST(MiioPacket, DecryptRemovesPaddingThenTrailingNuls) {
  const CipherKeys keys = derive_keys(packet_token);
  // The NULs belong to the plaintext: 20 bytes of JSON and 5 NULs get 7 bytes of padding. They
  // only become trailing once the padding is gone, hence the order.
  const std::string text = std::string(R"({"id":7,"result":[]})") + std::string(5, '\0');
  const auto plain = decrypt_reply(encrypt_text(text, keys), keys);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"id":7,"result":[]})");
}

TEST(MiioPacket, DecryptRefusesBrokenBlocksAndPadding) {
  const CipherKeys keys = derive_keys(packet_token);
  std::vector<std::uint8_t> cipher = encrypt_text("0123456789abcde", keys);  // one block, pad 1
  EXPECT_FALSE(decrypt_reply(std::span(cipher).first(15), keys)) << "not whole blocks";
  // The same block encrypted with a pad byte of 0x11 (17) and one of 0x00.
  for (const char pad : {'\x11', '\x00'}) {
    // 17 is more than a block can hold and 0 is less than the least padding, so both are outside
    // 1-16.
    const std::string block = std::string("0123456789abcde") + pad;
    std::vector<std::uint8_t> raw = encrypt_text(block, keys);  // two blocks: block, then 16 × 0x10
    // Dropping the second block leaves the forged byte where the decrypter looks for the pad
    // count.
    raw.resize(16);
    const auto plain = decrypt_reply(raw, keys);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "invalid miIO reply");
  }
  // A pad count whose bytes disagree: "…\x02\x03".
  std::vector<std::uint8_t> mixed = encrypt_text(std::string("0123456789abcd\x02\x03", 16), keys);
  // The last byte asks for three bytes of 0x03, but the one before it is 0x02.
  mixed.resize(16);
  EXPECT_FALSE(decrypt_reply(mixed, keys));
}

TEST(MiioPacket, ReplyTextOutcomes) {
  // On success the caller gets the value of "result", not the whole object.
  EXPECT_EQ(std::get<nlohmann::ordered_json>(read_reply_text(R"({"id":7,"result":["ok"]})", 7)),
            nlohmann::ordered_json::array({"ok"}));
  EXPECT_TRUE(std::holds_alternative<IgnoreReply>(read_reply_text(R"({"id":8,"result":[]})", 7)));
  // The id has to be an integer: 7.0 does not match 7. Another id or none is likewise ignored
  // instead of failing the call.
  EXPECT_TRUE(std::holds_alternative<IgnoreReply>(read_reply_text(R"({"id":7.0,"result":[]})", 7)));
  EXPECT_TRUE(std::holds_alternative<IgnoreReply>(read_reply_text(R"({"result":[]})", 7)));

  const auto error_object = read_reply_text(R"({"id":7,"error":{"code":-1}})", 7);
  ASSERT_TRUE(std::holds_alternative<IoError>(error_object));
  EXPECT_EQ(std::get<IoError>(error_object).message, "invalid miIO reply");

  // Text that ends too early gives a different kind from text that is malformed where it stands.
  const auto cut = read_reply_text(R"({"id":7,"res)", 7);
  ASSERT_TRUE(std::holds_alternative<IoError>(cut));
  EXPECT_EQ(std::get<IoError>(cut).kind, IoKind::unexpected_eof);
  const auto garbage = read_reply_text("{]", 7);
  ASSERT_TRUE(std::holds_alternative<IoError>(garbage));
  EXPECT_EQ(std::get<IoError>(garbage).kind, IoKind::invalid_data);
}

}  // namespace
}  // namespace torvi::miio
