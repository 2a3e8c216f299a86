#include "message_reader.h"

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace quarnel::mcp {
namespace {

// What the reader hands on: a value's JSON text, or "error" for text that is not JSON.
std::vector<std::string> readAll(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> got;
  MessageReader reader([&got](Result<boost::json::value> v) {
    got.push_back(v ? boost::json::serialize(*v) : "error");
  });
  for (std::string_view piece : pieces) reader.feed(piece);
  reader.finish();
  return got;
}

TEST(MessageReader, SplitsValuesWhateverTheWhiteSpace) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"{\"a\":1}\n{\"b\":2}\n"}, {R"({"a":1})", R"({"b":2})"}},
      {{"{\"a\":1} {\"b\":2}\t[3]"}, {R"({"a":1})", R"({"b":2})", "[3]"}},
      {{"{\"a\":\n  [1,\r\n 2]}\n\n\n"}, {R"({"a":[1,2]})"}},
      {{"{\"a\"", ":1", "}{", "\"b\":", "2}"}, {R"({"a":1})", R"({"b":2})"}},
      {{"12", "3\n"}, {"123"}},
      {{"7"}, {"7"}},  // a number completed by the end of the input
      {{"", "  \n\t", "\r\n"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAll(c.pieces), c.want) << testing::PrintToString(c.pieces);
  }
}

TEST(MessageReader, ReportsBadTextAndResumesOnTheNextLine) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The rest of the bad line, with the value that follows on it, is dropped.
      {{"{\"a\":x} {\"b\":2}\n{\"c\":3}\n"}, {"error", R"({"c":3})"}},
      // A line end inside a text is the error itself.
      {{"{\"a\":\"ab\n{\"c\":3}\n"}, {"error", R"({"c":3})"}},
      // The bad line spans pieces.
      {{"nope", " still the same line", " line\n", "[1]\n"}, {"error", "[1]"}},
      {{"}\n}\n[2]"}, {"error", "error", "[2]"}},
      {{"\xff\n[3]\n"}, {"error", "[3]"}},
      {{"[1,2"}, {"error"}},  // unfinished at the end of the input
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAll(c.pieces), c.want) << testing::PrintToString(c.pieces);
  }
}

TEST(MessageReader, RefusesNestingBeyondTheLimit) {
  const std::string deep(MessageReader::kMaxDepth + 1, '[');
  EXPECT_EQ(readAll({deep, "\n[]\n"}), (std::vector<std::string>{"error", "[]"}));
  const std::string fits = std::string(MessageReader::kMaxDepth, '[') +
                           std::string(MessageReader::kMaxDepth, ']') + "\n";
  EXPECT_EQ(readAll({fits}).size(), 1u);
  EXPECT_NE(readAll({fits}).front(), "error");
}

}  // namespace
}  // namespace quarnel::mcp
