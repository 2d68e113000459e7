#include "app/support/task_handle.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/support/async_mutex.hpp"
#include "app/support/log.hpp"

namespace torvi::support {
namespace {

using namespace std::chrono_literals;
using boost::asio::use_awaitable;

// Sleeps far longer than any test runs: only a cancellation ends it.
awaitable<void> sleep_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  co_await timer.async_wait(use_awaitable);
}

awaitable<void> fail_with(std::string text) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
  throw std::runtime_error(text);
}

awaitable<void> wait_then_count(OneShotEvent event, std::shared_ptr<std::atomic<int>> woken) {
  co_await event.wait();
  ++*woken;
}

class TaskHandleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::install(*log::parse_filter("torvi::task=error"), false); }

  // Runs the pool's work for `task` and returns once it has ended.
  template <class T>
  T run(awaitable<T> task) {
    return boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future).get();
  }

  boost::asio::thread_pool pool{2};
};

// On a loop of its own, poll() runs both waiters until they suspend on the
// event: they wait for certain before the set, however slow the machine.
TEST_F(TaskHandleTest, OneShotEventWakesEveryWaiterBeforeAndAfterItIsSet) {
  boost::asio::io_context io;
  OneShotEvent event;
  auto woken = std::make_shared<std::atomic<int>>(0);
  const TaskHandle first = TaskHandle::spawn(io.get_executor(), wait_then_count(event, woken), "first");
  const TaskHandle second = TaskHandle::spawn(io.get_executor(), wait_then_count(event, woken), "second");
  io.poll();
  EXPECT_EQ(*woken, 0);
  EXPECT_FALSE(first.finished());
  EXPECT_FALSE(second.finished());
  EXPECT_FALSE(event.is_set());

  std::thread setter([event] { event.set(); });  // a thread that runs no event loop
  setter.join();
  io.run();
  EXPECT_EQ(*woken, 2);
  EXPECT_TRUE(first.finished());
  EXPECT_TRUE(second.finished());
  EXPECT_TRUE(event.is_set());

  // A later wait returns at once; a second set changes nothing.
  event.set();
  const TaskHandle late = TaskHandle::spawn(io.get_executor(), wait_then_count(event, woken), "late");
  io.restart();
  io.run();
  EXPECT_EQ(*woken, 3);
  EXPECT_TRUE(late.finished());
}

TEST_F(TaskHandleTest, AWaitThatLosesARaceIsCancelledAndTheEventStaysUsable) {
  OneShotEvent event;
  auto race = [](OneShotEvent event) -> awaitable<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    auto set = event.wait();
    auto timeout = timer.async_wait(boost::asio::as_tuple(use_awaitable));
    const auto first = co_await (std::move(set) || std::move(timeout));
    co_return first.index();
  };
  auto before_set = race(event);
  EXPECT_EQ(run(std::move(before_set)), 1u);  // the timer
  event.set();
  auto after_set = race(event);
  EXPECT_EQ(run(std::move(after_set)), 0u);  // the event
}

// The sleeper waits an hour: the loop runs dry only if the abort ends it.
TEST_F(TaskHandleTest, AbortEndsATaskAtItsNextSuspensionWithoutALogLine) {
  boost::asio::io_context io;
  const TaskHandle task = TaskHandle::spawn(io.get_executor(), sleep_forever(), "sleeper");
  io.poll();  // the sleeper now waits on its timer
  EXPECT_FALSE(task.finished());
  ::testing::internal::CaptureStderr();
  boost::asio::co_spawn(io, task.abort_and_wait(), boost::asio::detached);
  io.run();
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Aborting an ended task is harmless.
  boost::asio::co_spawn(io, task.abort_and_wait(), boost::asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(task.finished());
}

TEST_F(TaskHandleTest, AnEscapedExceptionIsLoggedWithTheTaskName) {
  ::testing::internal::CaptureStderr();
  const TaskHandle task = TaskHandle::spawn(pool.get_executor(), fail_with("disk on fire"), "recording tick");
  run(task.wait());
  EXPECT_TRUE(task.finished());
  boost::asio::co_spawn(pool, fail_with("socket on fire"), LogEscaped{"http connection"});
  pool.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(R"(Task ended with an exception task="recording tick" error="disk on fire")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(task="http connection" error="socket on fire")"), std::string::npos) << log;
}

TEST_F(TaskHandleTest, AsyncMutexServesOneHolderAtATime) {
  AsyncMutex mutex(pool.get_executor());
  auto holders = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto hold = [](AsyncMutex& mutex, std::shared_ptr<std::atomic<int>> holders,
                 std::shared_ptr<std::atomic<int>> most) -> awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      AsyncLockGuard guard = co_await mutex.lock();
      *most = std::max(most->load(), ++*holders);
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
      --*holders;
    }
  };
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(TaskHandle::spawn(pool.get_executor(), hold(mutex, holders, most), "holder"));
  for (const auto& task : tasks) run(task.wait());
  EXPECT_EQ(*most, 1);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace torvi::support
