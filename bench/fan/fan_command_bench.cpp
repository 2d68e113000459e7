// One manual fan command end to end against a fake fan on loopback: a speed
// change is four miIO exchanges (read, write, read back), each with its own
// socket and hello. The goal is at most 10 ms a command.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>

#include "app/fan/fan_control.hpp"
#include "tools/fake_miio_fan/fake_fan.hpp"

namespace {

using namespace torvi;

constexpr miio::Token token{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

void BM_SpeedCommand(benchmark::State& bench) {
  std::unique_ptr<tools::FakeFan> fan;
  std::string address;
  for (int attempt = 0; attempt < 20 && !fan; ++attempt) {
    address = tools::random_loopback_address();
    if (auto started = tools::FakeFan::start(address, {.token = token})) fan = std::move(*started);
  }
  if (!fan) {
    bench.SkipWithError("no free loopback address");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path();
  fan::FanState state = fan::new_fan_state(
      dir, miio::FanConfig{boost::asio::ip::make_address_v4(address).to_uint(), 0x12345678, token}, false);
  state.discovery.broadcast = false;
  boost::asio::io_context io;
  std::uint8_t percent = 40;
  for (auto _ : bench) {
    percent = percent == 40 ? 60 : 40;
    auto future = boost::asio::co_spawn(io, fan::apply_fan_command(state, fan::SpeedCommand{percent}),
                                        boost::asio::use_future);
    io.restart();
    io.run();
    if (!future.get()) bench.SkipWithError("fan command failed");
  }
}
BENCHMARK(BM_SpeedCommand)->Unit(benchmark::kMillisecond);

}  // namespace
