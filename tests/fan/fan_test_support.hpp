// A fan state wired to a fake fan on a loopback address of its own, and a
// runner for the fan's coroutines.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>

#include "app/fan/fan_state.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/fake_miio_fan/fake_fan.hpp"

namespace torvi::fan {

inline constexpr miio::Token test_token{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

struct FanRig {
  explicit FanRig(tools::FakeFanScript script = {}) {
    script.token = test_token;
    for (int attempt = 0; attempt < 20 && !fan; ++attempt) {
      address = tools::random_loopback_address();
      if (auto started = tools::FakeFan::start(address, script)) fan = std::move(*started);
    }
    EXPECT_TRUE(fan) << "no free loopback address";
    miio::FanConfig config{boost::asio::ip::make_address_v4(address).to_uint(), script.did, test_token};
    state = new_fan_state(dir.path(), config, false);
    state.discovery.broadcast = false;  // nothing leaves the loopback
  }

  // The fake's events without the hellos that open every exchange.
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    for (auto& event : fan->events()) {
      if (event != "hello") seen.push_back(event);
    }
    return seen;
  }

  TempDir dir;
  std::string address;
  std::unique_ptr<tools::FakeFan> fan;
  FanState state;
};

}  // namespace torvi::fan
