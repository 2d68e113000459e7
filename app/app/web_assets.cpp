/*
 * Finds a request path among the files embedded in the program and pairs the bytes with a content
 * type taken from the path's ending. Both comparisons are exact and case-sensitive.
 */
#include "app/app/web_assets.hpp"

namespace torvi {

std::string_view content_type_for_path(std::string_view path) {
  if (path.ends_with(".webmanifest")) return "application/manifest+json";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  // The last dot of the whole path counts: "/a.b/c" gives "b/c", which matches nothing and becomes
  // an octet stream.
  const auto dot = path.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (extension == "html") return "text/html";
  if (extension == "css") return "text/css";
  if (extension == "png") return "image/png";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "json") return "application/json";
  if (extension == "ico") return "image/x-icon";
  if (extension == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<StaticAsset> find_static_asset(std::string_view path) {
  const std::string_view file = path == "/" ? "/index.html" : path;
  for (std::size_t i = 0; i < embedded_asset_file_count; ++i) {
    if (embedded_asset_files[i].path == file) {
      // Typed by `file`, not `path`: "/" has no extension.
      return StaticAsset{embedded_asset_files[i].bytes, content_type_for_path(file)};
    }
  }
  return std::nullopt;
}

}  // namespace torvi
