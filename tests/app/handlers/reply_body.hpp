// The body of a handler's reply as the server would send it, whether held in
// memory or streamed piece by piece.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "app/http_message/http_message.hpp"

namespace torvi::http {

inline std::string reply_body(const HttpResponse& response) {
  StreamedBody* stream = response.body.stream();
  if (stream == nullptr) return std::string(response.body.view());
  std::string body;
  std::string piece(10000, '\0');  // an odd size, so pieces end inside records
  while (true) {
    const auto n = stream->read(piece);
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) break;
    body.append(piece.data(), *n);
  }
  if (stream->size) {
    EXPECT_EQ(body.size(), *stream->size);
  }
  return body;
}

}  // namespace torvi::http
