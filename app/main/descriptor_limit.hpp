// How many connections the server may hold open: each costs a descriptor, and
// the program needs others for its files, sockets and event loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>

namespace torvi::main {

// Raises the soft limit of open descriptors to the hard limit and returns the
// soft limit now in force (UINT64_MAX when unlimited).
std::expected<std::uint64_t, std::error_code> raise_descriptor_limit();

// The cap on open connections under `descriptor_limit`: the lower of 4096 and
// the limit less 128 descriptors kept for everything else, but at least 16 so
// that a very low limit still serves the interface.
std::size_t connection_cap(std::uint64_t descriptor_limit);

}  // namespace torvi::main
