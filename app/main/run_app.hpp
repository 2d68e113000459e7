// The application run: the command line and client modes, then start-up,
// serving and the ordered shutdown. Its error text is printed once by the
// process entry as "Torvi: {}" before exit status 1.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace torvi::main {

struct Runtime;

boost::asio::awaitable<std::expected<void, std::string>> run_app(Runtime& runtime);

}  // namespace torvi::main
