// Random values from the operating system's entropy source (getrandom), used
// for temporary file names, route ids, pairing codes, tokens and request ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace torvi {

std::uint64_t random_u64();

// `byte_count` random bytes as lower-case hexadecimal (two characters a byte).
std::string random_hex(std::size_t byte_count);

}  // namespace torvi
