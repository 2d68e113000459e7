// The data files' timer: every `read_again_period`, on the blocking pool, the
// rider's files whose last read failed for now (no permission, a read error)
// are read again, and so is each that is no longer the file last read or
// written (replaced, restored, appeared where there was none, gone, changed in
// place; a stat tells, a read follows only then), so that what the rider put
// there counts without a restart although no save or view of its own asks for
// it (a device remembered while "bluetooth-devices.json" could not be read is
// written to it then). Each owner reads its file under the lock of its own
// record, never under the ride lock nor the trainer control's; a live poll
// reads none of them.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"

namespace torvi::main {

boost::asio::awaitable<void> run_unread_files_loop(std::shared_ptr<const app::AppContext> context);

}  // namespace torvi::main
