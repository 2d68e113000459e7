// The one asynchronous runtime: an io_context run by one thread per online
// processor, and a pool for blocking work (file-heavy jobs, outbound HTTP).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace torvi::main {

inline constexpr std::size_t blocking_pool_threads = 16;

struct Runtime {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{blocking_pool_threads};
};

}  // namespace torvi::main
