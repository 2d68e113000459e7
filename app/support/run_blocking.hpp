// Runs blocking work (file scans, exports, outbound HTTP) on the blocking
// pool and resumes the caller on its own executor afterwards.
#pragma once

#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvi::support {

template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work>> run_blocking(boost::asio::any_io_executor pool,
                                                                Work work) {
  auto home = co_await boost::asio::this_coro::executor;
  // Bound to the pool, the coroutine resumes there; a plain post to the pool
  // would hand the completion back to the caller's executor and run the work there.
  co_await boost::asio::post(boost::asio::bind_executor(pool, boost::asio::use_awaitable));
  auto result = work();
  co_await boost::asio::post(home, boost::asio::use_awaitable);
  co_return result;
}

}  // namespace torvi::support
