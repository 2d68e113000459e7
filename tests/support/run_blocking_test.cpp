#include "app/support/run_blocking.hpp"

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace torvi::support {
namespace {

TEST(RunBlocking, TheWorkRunsOnThePoolAndTheCallerResumesAtHome) {
  boost::asio::io_context home;
  boost::asio::thread_pool pool(1);
  std::thread::id worker;
  std::thread::id resumed;
  auto caller = [&]() -> boost::asio::awaitable<std::string> {
    std::string text = co_await run_blocking(pool.get_executor(), [&] {
      worker = std::this_thread::get_id();
      return std::string("done");
    });
    resumed = std::this_thread::get_id();
    co_return text;
  };
  auto result = boost::asio::co_spawn(home, caller, boost::asio::use_future);
  home.run();
  EXPECT_EQ(result.get(), "done");
  EXPECT_EQ(resumed, std::this_thread::get_id());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_NE(worker, std::thread::id());
}

}  // namespace
}  // namespace torvi::support
