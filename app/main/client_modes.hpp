// "--health" and "--stop": the two command-line modes that talk to an instance
// already listening on the local origin, through the local client (no proxy,
// a 3-second deadline).
#pragma once

#include <expected>
#include <string>

#include "app/http_client/http_client.hpp"

namespace torvi::main {

// The client for the program's own origin: direct, 3 s for a whole request.
http_client::HttpClient make_local_client();

// Succeeds when the origin answers with our runtime tag.
std::expected<void, std::string> run_health(const std::string& origin, const http_client::HttpClient& client);

// Asks the instance to stop; nothing listening counts as success.
std::expected<void, std::string> run_stop(const std::string& origin, const http_client::HttpClient& client);

}  // namespace torvi::main
