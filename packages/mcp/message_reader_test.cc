#include "message_reader.h"

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace quarnel::mcp {
namespace {

// What the reader hands on: a value's JSON text, "error" for text that is not JSON,
// or "too large" for a line beyond the limit.
std::vector<std::string> readAll(const std::vector<std::string_view>& pieces,
                                 std::size_t maxLineBytes = 1 << 20,
                                 std::size_t maxLineValues = MessageReader::kDefaultMaxLineValues) {
  std::vector<std::string> got;
  MessageReader reader(
      [&got](Result<boost::json::value> v) {
        if (v) {
          got.push_back(boost::json::serialize(*v));
        } else {
          got.push_back(v.error().is(ErrMessageTooLarge) ? "too large" : "error");
        }
      },
      maxLineBytes, maxLineValues);
  for (std::string_view piece : pieces) reader.feed(piece);
  reader.finish();
  return got;
}

TEST(MessageReader, SplitsValuesAtLineEndsAndWhiteSpace) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"{\"a\":1}\n{\"b\":2}\n"}, {R"({"a":1})", R"({"b":2})"}},
      {{"{\"a\":1} {\"b\":2}\t[3]"}, {R"({"a":1})", R"({"b":2})", "[3]"}},
      {{"{\"a\": [1,\r 2]}\r\n\n\n"}, {R"({"a":[1,2]})"}},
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
      // A line end ends every value: a line cut short is an error of its own, and
      // the line after it is read afresh.
      {{"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"", "\n", "{\"id\":2}\n"},
       {"error", R"({"id":2})"}},
      // The pieces of a value spread over lines are read as lines of their own.
      {{"{\"a\":\n  [1,\r\n 2]}\n"}, {"error", "error", "2", "error"}},
      {{"[1,\n2]\n[3]\n"}, {"error", "2", "error", "[3]"}},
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

TEST(MessageReader, RefusesLinesBeyondTheLimitOnceAndGoesOn) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::vector<std::string> want;
  };
  // The limit is 16 bytes, line ends not counted.
  const Case cases[] = {
      {{"{\"k\":\"01234567\"}\n[1]\n"}, {R"({"k":"01234567"})", "[1]"}},
      {{"{\"k\":\"012345678\"}\n[1]\n"}, {"too large", "[1]"}},
      // A long line arriving in small pieces is reported once, and the value that
      // follows on the same line is dropped with it.
      {{"[\"0123", "4567", "89ab", "cdef\"", "] [2]", " ", "\n[3]\n"}, {"too large", "[3]"}},
      // Values on a line known to be too long are dropped with it; those that arrived
      // before the line grew too long have been handed on.
      {{"[1] [2] [3] [4] [5]\n[6]\n"}, {"too large", "[6]"}},
      {{"[1] [2] [3] ", "[4] [5]\n[6]\n"}, {"[1]", "[2]", "[3]", "too large", "[6]"}},
      // A bad line that is also too long is reported once.
      {{"}}}}}}}}}}}}}}}}}}}}\n[7]\n"}, {"too large", "[7]"}},
      {{"}}}}}}}}}}", "}}}}}}}}}}\n[7]\n"}, {"error", "[7]"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAll(c.pieces, 16), c.want) << testing::PrintToString(c.pieces);
  }
}

TEST(MessageReader, RefusesLinesOfTooManyValuesBeforeParsingThem) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::vector<std::string> want;
  };
  // At most 4 values a line: brackets, braces and commas outside texts are counted.
  const Case cases[] = {
      {{"[1,2,3]\n"}, {"[1,2,3]"}},
      {{"[1,2,3,4,5]\n[6]\n"}, {"too large", "[6]"}},
      {{"[1,2,", "3,4,5]\n[6]\n"}, {"too large", "[6]"}},
      {{"{\"a\":[{}]}\n"}, {R"({"a":[{}]})"}},
      {{"{\"a\":[{},{}]}\n"}, {"too large"}},
      // Commas in texts, and escaped quotes, are not values.
      {{"[\"a,b,c,d,e,f\"]\n"}, {R"(["a,b,c,d,e,f"])"}},
      {{"[\"a\\\",b,", "c,d,e\"]\n"}, {R"(["a\",b,c,d,e"])"}},
      // The count starts again on every line.
      {{"[1,2,3]\n[4,5,6]\n"}, {"[1,2,3]", "[4,5,6]"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAll(c.pieces, 1 << 20, 4), c.want) << testing::PrintToString(c.pieces);
  }
}

TEST(MessageReader, HandsOnTheSizeOfEachValue) {
  std::vector<std::size_t> sizes;
  MessageReader* self = nullptr;
  MessageReader reader([&](Result<boost::json::value>) { sizes.push_back(self->valueBytes()); },
                       1024);
  self = &reader;
  reader.feed("  {\"a\":1}\n[1, 2]\n");
  reader.feed("\"abc\"");
  reader.finish();
  // The parser also takes the line end after a complete object or array.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 7, 5}));
}

}  // namespace
}  // namespace quarnel::mcp
