// The query of a request target decoded as a form: "+" is a space, "%XX" a
// byte, anything else stays as sent; the bytes are then read as UTF-8 with
// bad sequences replaced.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace torvi::http {

using QueryMap = std::unordered_map<std::string, std::string>;

// Decodes a query as application/x-www-form-urlencoded; the last value of a key wins.
QueryMap parse_query(std::string_view query);

}  // namespace torvi::http
