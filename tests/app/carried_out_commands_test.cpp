#include "app/app/carried_out_commands.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace torvi::app {
namespace {

using Claim = CarriedOutCommands::Claim;

// The id of command `n`: 16 hexadecimal digits, as the page makes them.
std::string command_id_of(int n) {
  std::array<char, 16> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n, 16).ptr;
  const std::string hex(digits.data(), end);
  return std::string(16 - hex.size(), '0') + hex;
}

TEST(CommandIds, AreEightToSixtyFourHexDigits) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"0123456789abcdef", true},    {"0123ABCD", true},
      {std::string(64, 'f'), true},  {"0123abc", false},
      {std::string(65, 'f'), false}, {"0123456789abcdeg", false},
      {"01234567,89abcdef", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_command_id(c.id), c.valid) << c.id;
}

TEST(CarriedOutCommands, ListsOnlyWhatWasCarriedOutAndClaimsEachIdOnce) {
  CarriedOutCommands commands;
  EXPECT_EQ(commands.claim(command_id_of(1)), Claim::claimed);
  EXPECT_EQ(commands.claim(command_id_of(1)), Claim::under_way);
  EXPECT_EQ(commands.listed(), "");
  commands.end(command_id_of(1), true);
  EXPECT_EQ(commands.claim(command_id_of(1)), Claim::carried_out);

  // A command that failed is not listed, and may be sent again under its id.
  EXPECT_EQ(commands.claim(command_id_of(2)), Claim::claimed);
  commands.end(command_id_of(2), false);
  EXPECT_EQ(commands.claim(command_id_of(2)), Claim::claimed);
  commands.end(command_id_of(2), true);
  EXPECT_EQ(commands.listed(), command_id_of(1) + "," + command_id_of(2));

  // An end without its claim lists nothing.
  commands.end(command_id_of(3), true);
  EXPECT_EQ(commands.listed(), command_id_of(1) + "," + command_id_of(2));
}

TEST(CarriedOutCommands, KeepsTheNewestOnly) {
  CarriedOutCommands commands;
  const int total = static_cast<int>(CarriedOutCommands::capacity) + 6;
  for (int n = 0; n < total; ++n) {
    ASSERT_EQ(commands.claim(command_id_of(n)), Claim::claimed);
    commands.end(command_id_of(n), true);
  }
  std::string expected;
  for (int n = 6; n < total; ++n) expected += (expected.empty() ? "" : ",") + command_id_of(n);
  EXPECT_EQ(commands.listed(), expected);
  // The oldest have gone: an id that old counts as new.
  EXPECT_EQ(commands.claim(command_id_of(0)), Claim::claimed);
  EXPECT_EQ(commands.claim(command_id_of(6)), Claim::carried_out);
}

// Requests on many threads sending the same commands at once: each id is
// carried out by exactly one of them.
TEST(CarriedOutCommands, OneClaimPerIdAcrossThreads) {
  CarriedOutCommands commands;
  constexpr int ids = 40;
  constexpr int threads = 8;
  std::atomic<int> claimed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < ids; ++n) {
        if (commands.claim(command_id_of(n)) != Claim::claimed) continue;
        claimed.fetch_add(1);
        commands.end(command_id_of(n), true);
        (void)commands.listed();
      }
    });
  }
  go.store(true);
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(claimed.load(), ids);
  for (int n = 0; n < ids; ++n) EXPECT_EQ(commands.claim(command_id_of(n)), Claim::carried_out) << n;
}

}  // namespace
}  // namespace torvi::app
