// multipart/form-data request bodies: the parts in the order given, each with
// its field name and, for a file, its file name and content type.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace torvi::http_client {

struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;     // a file part; none: a plain field
  std::optional<std::string> content_type;  // none: no content-type line
};

struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=…"
  std::string body;
};

// The body and its content type. The boundary is the first of a fixed series
// that occurs in no part, so a part's bytes can never end the part early.
MultipartBody encode_multipart(const std::vector<FormPart>& parts);

}  // namespace torvi::http_client
