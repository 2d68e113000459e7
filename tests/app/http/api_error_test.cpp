/*
 * Checks the small functions between the handlers and HTTP: errors become a status with a JSON
 * message, file contents become responses with the right headers, and request headers are read as
 * text. The functions keep no state, so each check stands by itself.
 */
#include "app/app/http/api_error.hpp"

#include <gtest/gtest.h>

namespace torvi::http {
namespace {

// Compares names exactly, unlike header_value_str, which ignores case, so the tests also fix the
// spelling of the headers sent.
std::optional<std::string> header(const HttpResponse& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

TEST(ApiError, LocalStorageErrorsMapToNotFoundOrFailure) {
  const auto missing = local_storage_error(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message, "找不到记录文件。");
  // Permission denied shows the fallback: an error other than a missing file is a 500 with a
  // general message.
  const auto denied = local_storage_error(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(denied.status, 500);
  EXPECT_EQ(denied.message, "本地文件无法读取或保存。");
}

TEST(ApiError, RendersTheMessageAsRawUtf8JsonAndAFateOnlyWhenSomethingMayHaveBeenDone) {
  // No fate is given here, and the body then has no fate key at all rather than an empty one.
  const auto response = render_api_error({"找不到记录文件。", 404});
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body.view(), R"({"message":"找不到记录文件。"})");
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(header(response, "Content-Type"), "application/json");
  // The program's own 503 carried nothing out, and says no more.
  EXPECT_EQ(render_api_error(ride_files_busy).body.view(),
            R"({"message":"正在写入骑行记录文件，请稍后再试。"})");
  EXPECT_EQ(render_api_error({"风扇未确认指令。", 503, CommandFate::may_have_acted}).body.view(),
            R"({"fate":"may-have-acted","message":"风扇未确认指令。"})");
  EXPECT_EQ(render_api_error({"已执行。", 409, CommandFate::carried_out}).body.view(),
            R"({"fate":"carried-out","message":"已执行。"})");
}

TEST(HeaderValueStr, AcceptsVisibleAsciiAndTabsOnly) {
  struct Case {
    const char* name;
    std::string value;
    bool accepted;
  };
  // A refused value is reported as absent, not cut short. The last row is the letter é, whose
  // UTF-8 bytes C3 and A9 lie above the ASCII range.
  const Case cases[] = {
      {"charset parameter", "application/json; charset=utf-8", true},
      {"tab inside", "a\tb", true},
      {"DEL", "a\x7F", false},
      {"control character", "a\x01", false},
      {"UTF-8 letter", "caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpHeaders headers = {{"Content-Type", c.value}};
    const auto value = header_value_str(headers, "content-type");
    EXPECT_EQ(value.has_value(), c.accepted);
    // The value may be read only when there is one; a wrong refusal has already failed the check
    // above.
    if (c.accepted) {
      EXPECT_EQ(*value, c.value);
    }
  }
  EXPECT_FALSE(header_value_str({}, "host"));
  // The two names differ only in case, so both match the lookup and their order decides.
  const HttpHeaders two = {{"Host", "a"}, {"host", "b"}};
  EXPECT_EQ(header_value_str(two, "HOST"), "a");  // the first one counts
}

TEST(ResponseBuilders, SetContentTypeAndAttachment) {
  // Empty content is still a 200 with its type, not an error.
  const auto empty = asset_response("", "image/png");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body.view(), "");
  EXPECT_EQ(header(empty, "Content-Type"), "image/png");

  // Without a file name there is no Content-Disposition header, which leaves it to the browser how
  // to show the text.
  const auto inline_download = download_response("a,b\n", "text/csv; charset=utf-8", std::nullopt);
  EXPECT_FALSE(header(inline_download, "Content-Disposition"));
  const auto attachment = download_response("x", "application/gpx+xml", "session-1.gpx");
  EXPECT_EQ(header(attachment, "Content-Disposition"), "attachment; filename=\"session-1.gpx\"");
  EXPECT_EQ(attachment.headers[0].name, "Content-Type");
  EXPECT_EQ(attachment.body.view(), "x");
}

}  // namespace
}  // namespace torvi::http
