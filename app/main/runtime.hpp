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

// An event loop whose queued work can be dropped before the loop itself goes.
class EventLoop : public boost::asio::io_context {
 public:
  using io_context::io_context;
  // Destroys the handlers still queued, and with them what they hold; the
  // loop's services stay until the loop is destroyed.
  void drop_queued_work() { shutdown(); }
};

struct Runtime {
  // Once every thread has ended, drops what the loops still queue: a task
  // left waiting (the update checker between checks, an accept in flight)
  // holds strands, timers and sockets of the other loops and pools, which
  // must all still stand when it lets go of them. The pools have nothing
  // queued once joined.
  void drop_queued_work() {
    for (auto& loop : connection_loops) loop->drop_queued_work();
    io.drop_queued_work();
    control_loop.drop_queued_work();
    ride_loop.drop_queued_work();
  }

  std::vector<std::unique_ptr<EventLoop>> connection_loops;  // each run by one thread
  EventLoop io;
  // The 200 ms control tick alone, on a thread of its own: its timer is not
  // queued behind the task pool's handlers, and the kernel wakes the thread as
  // soon as it is due, however busy the connection loops are.
  EventLoop control_loop{1};
  // The one-second ride tick and its disk work alone, on a thread of its own:
  // requests can fill the blocking pool for seconds, and a second the tick
  // waits out there is a row the ride never gets.
  EventLoop ride_loop{1};
  boost::asio::thread_pool blocking{blocking_pool_threads};
  // Disk work that the ride tick, requests and the trainer's control wait
  // for: never queued behind the blocking pool, whose threads wait for it,
  // and never waiting for other disk work itself.
  boost::asio::thread_pool disk{disk_pool_threads};
  app::StopSignal stop;
};

}  // namespace torvi::main
