// The blocking pool's runner, as the handlers and tasks of the application
// name it; it lives in app/support so that the services below can use it too.
#pragma once

#include "app/support/run_blocking.hpp"

namespace torvi::app {

using support::run_blocking;

}  // namespace torvi::app
