// Start-up, serving and the ordered shutdown: everything after the command
// line when no client mode was chosen.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/http_client/http_client.hpp"
#include "app/main/command_line.hpp"

namespace torvi::main {

struct Runtime;

// The longest the ordered shutdown may take: the connections' drain and the
// steps after it.
std::chrono::milliseconds shutdown_limit();

boost::asio::awaitable<std::expected<void, std::string>> serve(Runtime& runtime, const LaunchOptions& options,
                                                               const Environment& env,
                                                               const std::string& origin,
                                                               const http_client::HttpClient& local_client);

}  // namespace torvi::main
