// The single-value stop channel: the stop request sets it once, the
// shutdown trigger waits for it. Setting it from any thread is safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/support/async_event.hpp"

namespace torvi::app {

class StopSignal {
 public:
  void request_stop() const { requested_.set(); }
  bool stop_requested() const { return requested_.is_set(); }

  // Returns once a stop has been requested.
  boost::asio::awaitable<void> wait() const { return requested_.wait(); }

 private:
  support::OneShotEvent requested_;  // copies of the signal share it
};

}  // namespace torvi::app
