#include "app/support/run_blocking.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/support/task_handle.hpp"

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

// Blocking work cannot be interrupted: a task aborted while its work runs
// gets the work's end and stops at its next wait, and nothing escapes onto
// the pool's thread.
TEST(RunBlocking, AbortingTheCallerWhileTheWorkRunsEndsOnlyTheCaller) {
  boost::asio::io_context home;
  boost::asio::thread_pool pool(2);  // one for the work, one free for whatever else is posted
  std::promise<void> started;
  std::promise<void> release;
  std::promise<void> abort_delivered;
  int result = 0;
  bool went_on = false;
  auto caller = [&]() -> boost::asio::awaitable<void> {
    result = co_await run_blocking(pool.get_executor(), [&] {
      started.set_value();
      release.get_future().wait();
      return 7;
    });
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    went_on = true;
  };
  const TaskHandle task = TaskHandle::spawn(home.get_executor(), caller(), "blocking caller");
  std::thread runner([&] { home.run(); });
  started.get_future().wait();
  task.abort();
  boost::asio::post(home, [&] { abort_delivered.set_value(); });
  abort_delivered.get_future().wait();
  release.set_value();
  runner.join();
  pool.join();
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(result, 7);
  EXPECT_FALSE(went_on);
}

// A bounded wait hands back the work's result when the work ends first, and
// none once its bound passes while the work still runs, which then runs on to
// its end.
TEST(RunBlocking, ABoundedWaitEndsAtItsBoundWhileTheWorkRunsOn) {
  boost::asio::io_context home;
  boost::asio::thread_pool pool(1);
  std::promise<void> release;
  std::promise<void> finished;
  auto caller = [&]() -> boost::asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    const auto seven = [] { return 7; };
    const auto eight_once_released = [&] {
      release.get_future().wait();
      finished.set_value();
      return 8;
    };
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const std::optional<int> quick = co_await run_blocking_within(pool.get_executor(), far, seven);
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    const std::optional<int> held =
        co_await run_blocking_within(pool.get_executor(), soon, eight_once_released);
    co_return std::pair(quick, held);
  };
  auto result = boost::asio::co_spawn(home, caller, boost::asio::use_future);
  home.run();
  const auto [quick, held] = result.get();
  EXPECT_EQ(quick, 7);
  EXPECT_EQ(held, std::nullopt);
  release.set_value();
  finished.get_future().wait();
  pool.join();
}

}  // namespace
}  // namespace torvi::support
