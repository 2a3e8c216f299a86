/*
 * Checks the text counts, the digest and the service dispatch by calling them directly, with no
 * server or socket. Expected answers are parsed from JSON and compared as values, so neither
 * spacing nor member order matters. Refusals are checked only as failed results, not by their
 * message.
 */
#include "services.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quarnel/base/base64.h"

namespace quarnel::demo {
namespace {

namespace json = boost::json;

TEST(CountText, WordsLinesAndCodePoints) {
  struct Case {
    std::string_view text;
    TextCounts want;
  };
  const Case cases[] = {
      {"", {0, 0, 0}},
      {"one", {1, 1, 3}},
      {"one two\n", {2, 1, 8}},
      {"one\ntwo", {2, 2, 7}},
      {"\n\n", {0, 2, 2}},
      {"  padded  words \t", {2, 1, 17}},
      // U+00E9 is two bytes, U+3000 (ideographic space) three: both one code point.
      {"caf\xC3\xA9\xE3\x80\x80" "bar", {2, 1, 8}},
      // An invalid byte counts as one character and belongs to the word around it.
      {"a\xFFz", {1, 1, 3}},
  };
  for (const Case& c : cases) {
    const TextCounts got = countText(c.text);
    // Serializing the text escapes line feeds and tabs, so a failure names its case on one line.
    EXPECT_EQ(got.words, c.want.words) << json::serialize(json::string(c.text));
    EXPECT_EQ(got.lines, c.want.lines) << json::serialize(json::string(c.text));
    EXPECT_EQ(got.chars, c.want.chars) << json::serialize(json::string(c.text));
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RunService, AnswersOfEachService) {
  // The parsed request is a temporary that is gone after this statement, so the answer has to own
  // its texts, `mode` included. The text has one line feed and an unfinished last line, hence 2
  // lines, and 5 characters with the space and the line feed.
  const auto stats = runService("text-stats", json::parse(R"({"text":"a b\nc","mode":"lines"})").as_object());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, json::parse(R"({"words":3,"lines":2,"chars":5,"mode":"lines"})"));

  // Without a mode the answer names the default one.
  const auto defaulted = runService("text-stats", json::parse(R"({"text":"x"})").as_object());
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->at("mode"), "words");

  // `label` sits beside `file`, not inside it, and is expected back unchanged.
  json::object file{{"file", {{"name", "a.txt"}, {"contentType", "text/plain"},
                              {"base64", base64Encode("abc")}}},
                    {"label", "mine"}};
  const auto checksum = runService("file-checksum", file);
  ASSERT_TRUE(checksum.has_value());
  EXPECT_EQ(*checksum, json::parse(R"({"name":"a.txt","contentType":"text/plain","bytes":3,
      "sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","label":"mine"})"));

  const auto echo = runService("echo-json", json::parse(R"({"json":{"k":[1,"two",null]}})").as_object());
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(*echo, json::parse(R"({"echo":{"k":[1,"two",null]}})"));
}

TEST(RunService, RefusesWhatItCannotServe) {
  // runService is called without prior validation here, so the service itself has to refuse the
  // mode.
  EXPECT_FALSE(runService("text-stats", json::parse(R"({"text":"x","mode":"bytes"})").as_object()));
  EXPECT_FALSE(runService("no-such-service", json::object{}));
  EXPECT_FALSE(hasService("no-such-service"));
}

}  // namespace
}  // namespace quarnel::demo
