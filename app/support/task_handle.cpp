// The log line of a task's escaped exception. See the header.
#include "app/support/task_handle.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

#include "app/support/log.hpp"

namespace torvi::support {

namespace {

// Rethrowing is the standard way to look inside an `exception_ptr`. `error` must not be null,
// which the callers in the header check first.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

void log_escaped_exception(std::string_view task, std::exception_ptr error) {
  TORVI_LOG(error, "torvi::task", "Task ended with an exception", {"task", task}, {"error", describe(error)});
}

// Asio's own operations report an abort as `operation_aborted` and its experimental channels as
// `channel_cancelled`, so both count. Any other exception gives false, and `TaskHandle::spawn`
// then logs it even after an abort.
bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted ||
           e.code() == boost::asio::experimental::error::channel_cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace torvi::support
