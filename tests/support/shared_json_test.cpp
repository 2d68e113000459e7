/*
 * Compares the text of a shared JSON value with compact_json, then checks that a copy keeps its
 * value when its source is edited and that copies read on several threads return the very same
 * buffer.
 */
#include "app/support/shared_json.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/support/json_text.hpp"

namespace torvi {
namespace {

using Json = nlohmann::json;

TEST(SharedJson, TextIsTheCompactDump) {
  const Json values[] = {
      nullptr,
      Json::object(),
      Json{{"state", "idle"}, {"detail", "准备就绪 · 连接骑行台后可开始"}, {"target", nullptr}, {"stage", 0}},
      Json{{"power", {{"packetCount", 3}, {"status", {{"state", "ready"}, {"time", 1797105418058}}}}}},
      Json{{"grade", 2.0}, {"nan", std::nan("")}, {"list", {1, -2, 3.5, "x\n\"y\""}}},
  };
  for (const Json& value : values) EXPECT_EQ(SharedJson(value).text(), compact_json(value)) << value;
}

TEST(SharedJson, ACopyKeepsItsValueAndTextWhenTheOriginalIsEdited) {
  SharedJson workout = Json{{"state", "running"}, {"busy", true}};
  const SharedJson taken = workout;
  // Read once before the edit and again after it, so a text the copy has already handed out is
  // checked as well.
  EXPECT_EQ(taken.text(), R"({"busy":true,"state":"running"})");
  workout.edit([](Json& w) { w["state"] = "paused"; });
  EXPECT_EQ(taken, (Json{{"state", "running"}, {"busy", true}}));
  EXPECT_EQ(taken.text(), R"({"busy":true,"state":"running"})");
  EXPECT_EQ(workout.text(), R"({"busy":true,"state":"paused"})");
}

TEST(SharedJson, ReadersOnSeveralThreadsShareOneText) {
  const SharedJson status = Json{{"heart", {{"packetCount", 12}, {"status", nullptr}}}};
  std::vector<std::thread> readers;
  // Sized before the threads start: each one writes through a reference to its own element, which
  // a growing vector would leave dangling.
  std::vector<std::string_view> texts(4);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The thread's copy dies with the thread, but the view stays readable after the join because
    // `status` still holds the shared text.
    readers.emplace_back([copy = status, &text = texts[i]] { text = copy.text(); });
  }
  for (auto& reader : readers) reader.join();
  for (const auto text : texts) {
    EXPECT_EQ(text, R"({"heart":{"packetCount":12,"status":null}})");
    EXPECT_EQ(text.data(), texts[0].data());  // written once, shared by every copy
  }
}

}  // namespace
}  // namespace torvi
