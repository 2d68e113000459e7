// The one asynchronous runtime: an io_context run by one thread per usable
// processor for the tasks, one single-threaded event loop per processor for
// the HTTP connections, a loop of its own for the trainer's control tick and
// one for the ride tick, a pool for blocking work (file-heavy jobs, outbound
// HTTP) and threads for the disk work that others wait for; and the stop
// request the exit watch sets on the first signal.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/app/stop_signal.hpp"

namespace torvi::main {

inline constexpr std::size_t blocking_pool_threads = 16;
// The raw log's writes, the trainer's hold marker and the remembered devices
// each have at most one job in flight, and with as many threads none waits
// behind another. A stopped ride's park and the removal of an earlier ride's
// marker come once per ride: they wait behind those only while all three are
// held, which only a stalled disk does, and that disk would hold them anyway.
inline constexpr std::size_t disk_pool_threads = 3;

struct Runtime {
  // Declared first so it is destroyed last: operations still queued on `io`
  // at exit (an accept in flight) hold sockets of these loops.
  std::vector<std::unique_ptr<boost::asio::io_context>> connection_loops;  // each run by one thread
  boost::asio::io_context io;
  // The 200 ms control tick alone, on a thread of its own: its timer is not
  // queued behind the task pool's handlers, and the kernel wakes the thread as
  // soon as it is due, however busy the connection loops are.
  boost::asio::io_context control_loop{1};
  // The one-second ride tick and its disk work alone, on a thread of its own:
  // requests can fill the blocking pool for seconds, and a second the tick
  // waits out there is a row the ride never gets.
  boost::asio::io_context ride_loop{1};
  boost::asio::thread_pool blocking{blocking_pool_threads};
  // Disk work that the ride tick, requests and the trainer's control wait
  // for: never queued behind the blocking pool, whose threads wait for it,
  // and never waiting for other disk work itself.
  boost::asio::thread_pool disk{disk_pool_threads};
  app::StopSignal stop;
};

}  // namespace torvi::main
