// A request's wait for the ride's session files. See the header.
#include "app/app/ride_files_wait.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/support/async_event.hpp"

namespace torvi::app {
namespace {

using Clock = std::chrono::steady_clock;

// The files as a waiting request finds them: back, the work to answer with,
// or the shared wait to join.
struct FilesLook {
  std::optional<recorder::FileWork> answer;  // with `watch` empty: back when none
  std::shared_ptr<support::OneShotEvent> watch;
};

// Under the ride lock: whether the request waits, and on what. Starts the
// shared wait on `pool` when none runs; it ends as `wait_for_files` does and
// then wakes every request that joined it.
FilesLook look_at_files(const std::shared_ptr<SharedRideRuntime>& shared,
                        const boost::asio::any_io_executor& pool, Clock::time_point until) {
  auto runtime = lock_ride_runtime(*shared);
  const std::optional<recorder::FileWork> lent = runtime->recorder.files_lent;
  if (!lent || recorder::file_work_is_long(*lent) || Clock::now() >= until) return FilesLook{lent, nullptr};
  if (!shared->files_watch) {
    auto watch = std::make_shared<support::OneShotEvent>();
    auto wait = [shared, watch] {
      {
        // Each request reads the outcome for itself once woken.
        auto waiting = lock_ride_runtime(*shared);
        (void)waiting.wait_for_files();
        shared->files_watch.reset();
      }
      watch->set();
    };
    boost::asio::post(pool, std::move(wait));
    shared->files_watch = std::move(watch);
  }
  return FilesLook{std::nullopt, shared->files_watch};
}

}  // namespace

boost::asio::awaitable<std::expected<void, recorder::FileWork>> wait_for_ride_files(
    std::shared_ptr<SharedRideRuntime> shared, boost::asio::any_io_executor pool, Clock::time_point until) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(until);
  for (;;) {
    const FilesLook look = look_at_files(shared, pool, until);
    if (!look.watch) {
      if (look.answer) co_return std::unexpected(*look.answer);
      co_return std::expected<void, recorder::FileWork>();
    }
    auto ended = look.watch->wait();
    auto expired = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await (std::move(ended) || std::move(expired));
  }
}

}  // namespace torvi::app
