/*
 * Holds `append_log_line_rr` to the intervals that a full JSON parse of the same line gives.
 * `line_rr` runs the scanner and `log_line_rr_by_tree` the parser. A table of named lines checks
 * both against written-out results, then random edits of two valid lines compare them with each
 * other where no result is known in advance.
 */
#include "app/history/raw_log_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/history/log_line_by_tree.hpp"

namespace torvi::history {
namespace {

using namespace std::string_literals;

// The leading 1.0 stands for intervals already collected. The scanner must append behind it and
// leave it in place even for a line that gives nothing; if it were cleared, the erase would take a
// real interval instead and the comparison would fail.
std::vector<double> line_rr(std::string_view line) {
  std::vector<double> out = {1.0};  // what earlier lines gave stays
  append_log_line_rr(line, out);
  out.erase(out.begin());
  return out;
}

// Each line gives what the JSON library's tree of it gives: the expected
// intervals are checked against the tree too, so the table cannot drift from it.
TEST(RawLogLine, aLineGivesTheIntervalsOfItsTree) {
  // An empty `expected` means that the line adds nothing. One error anywhere voids the whole line,
  // even in a member that has nothing to do with the intervals, such as `x` holding 1e400.
  struct Case {
    const char* name;
    // A std::string and not a C string, because some lines contain NUL bytes that would cut them
    // short.
    std::string line;
    std::vector<double> expected;
  };
  // Opens the object and ends in a comma, so each case supplies the remaining members and the
  // closing brace.
  const std::string hr = R"({"characteristic":"2a37",)";
  // The range is tested before rounding: 2000.04 is refused although it would round to 2000.0,
  // while 1999.97 passes and becomes 2000.0. Of duplicate members the last one decides, even when
  // it is of the wrong type and leaves nothing. A NUL byte ends the input, so it does no harm
  // after the object but leaves an object unfinished when it comes inside.
  const Case cases[] = {
      {"a recorded line",
       R"({"characteristic":"2a37","decoded":{"bpm":130,"contact":true,"energy":null,"flags":16,"rmssd":31.2,)"
       R"("rr":[812.36,1999.97]},"iso":"2026-12-01T08:00:00.000Z","rawHex":"1082","sensor":"heart_rate",)"
       R"("service":"180d","ts":1764576000000})"
       "\n",
       {812.4, 2000.0}},
      {"out of range, not numbers, nested",
       hr + R"("decoded":{"rr":[279.9,2000.04,"700",null,true,[700],{"a":700},700]}})",
       {700.0}},
      {"number forms",
       hr + R"("decoded":{"rr":[7e2,7.0E+2,70000e-2,-700,700.06,1e-400,123456789012345678901234567890]}})",
       {700.0, 700.0, 700.0, 700.1}},
      {"escaped names and text",
       R"({"characteristi\u0063":"2a3\u0037","d\u0065coded":{"\u0072r":[700]}})",
       {700.0}},
      {"an escape that is not the name", R"({"characteristic":"2a37","decoded":{"rr\u0000":[700]}})", {}},
      {"the last duplicate counts",
       hr + R"("decoded":{"rr":[700]},"decoded":{"rr":[800],"rr":[900]}})",
       {900.0}},
      {"a later characteristic", hr + R"("decoded":{"rr":[700]},"characteristic":"2a38"})", {}},
      {"an earlier characteristic",
       R"({"characteristic":1,"characteristic":"2a37","decoded":{"rr":[700]}})",
       {700.0}},
      {"a later decoded that is no object", hr + R"("decoded":{"rr":[700]},"decoded":[{"rr":[800]}]})", {}},
      {"a later rr that is no array", hr + R"("decoded":{"rr":[700],"rr":"x"}})", {}},
      {"rr outside decoded",
       hr + R"("rr":[700],"x":{"decoded":{"rr":[800]}},"decoded":{"y":{"rr":[900]}}})",
       {}},
      {"another characteristic", R"({"characteristic":"2A37","decoded":{"rr":[700]}})", {}},
      {"white space, other members and text",
       " \t{ \"x\" : [ { } , [ ] , \"é\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\" ] ,"
       "\"characteristic\" : \"2a37\" , \"decoded\" : { \"rr\" : [ 700 ] } }\r\n",
       {700.0}},
      {"a byte order mark", "\xEF\xBB\xBF" + hr + R"("decoded":{"rr":[700]}})", {700.0}},
      {"a NUL byte after the object", hr + R"("decoded":{"rr":[700]}} )" + "\0garbage"s, {700.0}},
      {"a NUL byte inside", hr + R"("decoded":{"rr":[700])" + "\0}"s, {}},
      {"a number too large for a double", hr + R"("decoded":{"rr":[700]},"x":1e400})", {}},
      {"an integer too large for a double",
       hr + R"("decoded":{"rr":[700]},"x":)" + std::string(400, '9') + "}",
       {}},
      {"a byte order mark after space", " \xEF\xBB\xBF" + hr + R"("decoded":{"rr":[700]}})", {}},
      {"a trailing comma", hr + R"("decoded":{"rr":[700,]}})", {}},
      {"a leading zero", hr + R"("decoded":{"rr":[0700]}})", {}},
      {"a bare point", hr + R"("decoded":{"rr":[700.]}})", {}},
      {"a plus sign", hr + R"("decoded":{"rr":[+700]}})", {}},
      {"an empty exponent", hr + R"("decoded":{"rr":[7e]}})", {}},
      {"a control character in a text", hr + "\"decoded\":{\"rr\":[700]},\"x\":\"a\tb\"}", {}},
      {"an unknown escape", hr + R"("decoded":{"rr":[700]},"x":"\x41"})", {}},
      {"a lone low surrogate", hr + R"("decoded":{"rr":[700]},"x":"\udc00"})", {}},
      {"a high surrogate without its pair", hr + R"("decoded":{"rr":[700]},"x":"\ud800\u0041"})", {}},
      {"a misspelt literal", hr + R"("decoded":{"rr":[700]},"x":nul})", {}},
      {"text after the object", hr + R"("decoded":{"rr":[700]}}x)", {}},
      {"an unclosed object", hr + R"("decoded":{"rr":[700]})", {}},
      {"an array", R"([{"characteristic":"2a37","decoded":{"rr":[700]}}])", {}},
      {"not UTF-8", hr + "\"decoded\":{\"rr\":[700]},\"x\":\"\xff\"}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_rr(c.line), c.expected);
    // Checking the tree against the same values shows whether a failure lies in the scanner or in
    // the expectation.
    EXPECT_EQ(log_line_rr_by_tree(c.line), c.expected);
  }
}

// Lines cut, grown and garbled at random give what their trees give.
TEST(RawLogLine, garbledLinesGiveWhatTheirTreesGive) {
  // Both lines give intervals before they are edited: the first 812.4, 1000 and 700, the second
  // only 1000, since its 700 sits in a nested array.
  const std::string bases[] = {
      R"({"characteristic":"2a37","decoded":{"bpm":130,"rr":[812.36,1e3,-0.0,700]},"ts":1764576000000})",
      R"({"characteristi\u0063":"2a37","decoded":{"rr":[[700],"\ud83d\ude00",1E+3,true]},"x":[{},[]]})",
  };
  // Fragments that can change the structure of a line: brackets, quotes, halves of escapes and
  // surrogate pairs, parts of numbers, a NUL byte and a byte order mark. The `s` suffix keeps the
  // NUL as a string of one character.
  const std::string pieces[] = {"{",   "}",    "[",    "]",   ",",  ":",    "\"",   "\\",
                                "\\u", "d800", "dc00", "0",   "7",  ".",    "e",    "-",
                                "+",   " ",    "\n",   "\0"s, "rr", "2a37", "null", "\xEF\xBB\xBF"};
  // The output of this generator is fixed by the C++ standard, so the seed gives the same lines on
  // every platform.
  std::mt19937 random(20261201);
  std::size_t counted = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string line = bases[random() % 2];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // The position may equal the length, which insert, erase and replace all accept; the + 1
      // also avoids a division by zero once a line is empty.
      const std::size_t at = random() % (line.size() + 1);
      const std::string& piece = pieces[random() % std::size(pieces)];
      switch (random() % 3) {
        case 0:
          line.insert(at, piece);
          break;
        case 1:
          line.erase(at, 1 + random() % 3);
          break;
        default:
          // Overwrites as many bytes as the piece has, so the length stays the same except near
          // the end, where the line may grow.
          line.replace(at, piece.size(), piece);
          break;
      }
    }
    const std::vector<double> expected = log_line_rr_by_tree(line);
    // Two empty results agree as well, so the lines that still give intervals are counted to show
    // that the comparison had something to compare.
    counted += expected.empty() ? 0 : 1;
    // Stops at the first difference and prints the line that caused it.
    ASSERT_EQ(line_rr(line), expected) << line;
  }
  EXPECT_GT(counted, 1000u);  // the garbled lines did not all stop counting
}

}  // namespace
}  // namespace torvi::history
