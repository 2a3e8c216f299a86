/*
 * Checks the JSON writer by comparing the exact text, or the presence of an error, that small call
 * sequences produce. Each sequence is a lambda run on a fresh writer: written() returns the
 * finished text and writeError() the error, if there is one. Both helpers leave the dialect at its
 * default, so the expected texts show that dialect's rules, such as escaped line separators and
 * generic integers rounded to doubles. The number tests also parse the output again to prove that
 * no digits were lost.
 */
#include "quarnel/json/writer.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "quarnel/json/decode.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

// A failed finish() is recorded without ending the test, and the empty string returned then makes
// the caller's comparison fail too.
std::string written(const std::function<void(JsonWriter&)>& write,
                    JsonLayout layout = JsonLayout::Indented) {
  JsonWriter w(layout);
  write(w);
  auto text = w.finish();
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text());
  return text.value_or("");
}

// Returns nothing when the document succeeds, so callers can test the result as a truth value for
// "was refused".
std::optional<std::string> writeError(const std::function<void(JsonWriter&)>& write) {
  JsonWriter w;
  write(w);
  auto text = w.finish();
  if (text) return std::nullopt;
  return text.error().text();
}

TEST(JsonWriter, LaysOutRecordsInBothLayouts) {
  // One lambda serves both layouts, so the two expected texts must differ in white space only. The
  // empty object and list check that no line break is put between their brackets.
  const auto record = [](JsonWriter& w) {
    w.beginObject();
    w.key("name").string("scan");
    w.key("version").integer(3);
    w.key("modes").beginArray().string("exact").boolean(false).null().endArray();
    w.key("nested").beginObject().key("on").boolean(true).endObject();
    w.key("emptyObject").beginObject().endObject();
    w.key("emptyList").beginArray().endArray();
    w.endObject();
  };
  EXPECT_EQ(written(record),
            "{\n"
            "  \"name\": \"scan\",\n"
            "  \"version\": 3,\n"
            "  \"modes\": [\n"
            "    \"exact\",\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"on\": true\n"
            "  },\n"
            "  \"emptyObject\": {},\n"
            "  \"emptyList\": []\n"
            "}");
  EXPECT_EQ(written(record, JsonLayout::Compact),
            R"({"name":"scan","version":3,"modes":["exact",false,null],)"
            R"("nested":{"on":true},"emptyObject":{},"emptyList":[]})");
  EXPECT_EQ(written([](JsonWriter& w) { w.beginArray().endArray(); }), "[]");
  EXPECT_EQ(written([](JsonWriter& w) { w.string("top"); }), "\"top\"");
}

TEST(JsonWriter, EscapesStringsAndKeys) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"a\xff" "b", "\"a\uFFFDb\""},
      {"\xe2\x82", "\"\uFFFD\uFFFD\""},              // truncated sequence: one per byte
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},    // encoded surrogate
      {"\xc0\xaf", "\"\uFFFD\uFFFD\""},              // overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](JsonWriter& w) { w.string(c.in); }), c.want) << quote(c.in);
    // Runs the same text as a member name, since keys and values must be escaped alike.
    EXPECT_EQ(written([&](JsonWriter& w) { w.beginObject().key(c.in).null().endObject(); },
                      JsonLayout::Compact),
              "{" + std::string(c.want) + ":null}")
        << quote(c.in);
  }
}

TEST(JsonWriter, WritesShortestNumbers) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The cases sit on both sides of the switch between plain and exponent form: 1e-6 and
  // 9.999999999999999e20 are plain, 1e-7 and 1e21 are not. For 2^60 the shortest digits are padded
  // with zeros, so the text is not the exact integer but still reads back as the same double.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.0000123, "0.0000123"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-9.99e-7, "-9.99e-7"},
      {5e-324, "5e-324"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](JsonWriter& w) { w.number(c.in); }), c.want) << c.want;
  }
}

TEST(JsonWriter, NumbersReadBackAsTheSameDouble) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> unit(-1, 1);
  // Even rounds take random bits. Odd rounds scale a value in [-1, 1) by a power of ten from -6 to
  // 22, which spreads the results over the plain range and a little beyond its ends.
  for (int i = 0; i < 40000; ++i) {
    // Any bit pattern (mostly exponent form), or a value in the plain range.
    const double x = i % 2 == 0 ? std::bit_cast<double>(random())
                                : unit(random) * std::pow(10.0, i % 29 - 6);
    // Random bits can form NaN or an infinity, which number() refuses.
    if (!std::isfinite(x)) continue;
    const std::string text = written([&](JsonWriter& w) { w.number(x); });
    auto back = parseJson(text);
    // Must stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(back.has_value()) << text;
    // Large integral values come back as integers; they still convert to x exactly.
    const double y = back->is_double()  ? back->get_double()
                     : back->is_int64() ? static_cast<double>(back->get_int64())
                                        : static_cast<double>(back->as_uint64());
    // Comparing bit patterns demands the identical double, with no tolerance, and would also tell
    // -0 from 0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(y), std::bit_cast<std::uint64_t>(x)) << text;
  }
}

TEST(JsonWriter, WritesRecordIntegersInPlainDecimal) {
  // integer() never passes through double, so all digits survive, even for the minimum, whose
  // magnitude does not fit the signed type.
  EXPECT_EQ(written([](JsonWriter& w) { w.integer(std::numeric_limits<std::int64_t>::min()); }),
            "-9223372036854775808");
  EXPECT_EQ(written([](JsonWriter& w) { w.integer(1'000'000'000'000'000'000); }),
            "1000000000000000000");
}

TEST(JsonWriter, RefusesNonFiniteNumbers) {
  for (const double x : {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    // The array is closed properly, so the number is the only possible cause of the error.
    EXPECT_TRUE(writeError([&](JsonWriter& w) { w.beginArray().number(x).endArray(); }));
  }
}

TEST(JsonWriter, SortsGenericMembersAndWritesNumbersAsDoubles) {
  auto value = parseJson(R"({"b": 1, "a": {"z": true, "Z": null, "\u00e9": "x", "y": []},
                             "big": 1152921504606846976, "huge": 18446744073709551615,
                             "small": 1.5e-7, "plain": 1e20, "neg": -0})");
  ASSERT_TRUE(value.has_value());
  // The order is that of the bytes: Z (0x5A), y (0x79), z (0x7A), then é, whose first byte is
  // 0xC3. The -0 comes out as 0, unlike the double -0.0 in the number test.
  EXPECT_EQ(written([&](JsonWriter& w) { w.generic(*value); }),
            "{\n"
            "  \"a\": {\n"
            "    \"Z\": null,\n"
            "    \"y\": [],\n"
            "    \"z\": true,\n"
            "    \"\u00e9\": \"x\"\n"
            "  },\n"
            "  \"b\": 1,\n"
            "  \"big\": 1152921504606847000,\n"
            "  \"huge\": 18446744073709552000,\n"
            "  \"neg\": 0,\n"
            "  \"plain\": 100000000000000000000,\n"
            "  \"small\": 1.5e-7\n"
            "}");
  // Inside a record, at the writer's current depth.
  EXPECT_EQ(written(
                [&](JsonWriter& w) {
                  // Passes an object instead of a value, which covers the other overload of
                  // generic().
                  w.beginObject().key("schema").generic(value->at("a").as_object()).endObject();
                },
                JsonLayout::Compact),
            "{\"schema\":{\"Z\":null,\"y\":[],\"z\":true,\"\u00e9\":\"x\"}}");
}

TEST(JsonWriter, ReLaysOutRawJson) {
  // Raw text keeps its spelling and order: 2.50, -1E+2 and both escapes come back unchanged, and b
  // stays ahead of a. Only the white space between tokens is replaced.
  const std::string_view raw =
      " { \"b\" : [ 1 , 2.50 , {} , [ ] , { \"k\" : -1E+2 } ] ,\n\t\"a\":\"x\\u0041\\/\" } ";
  const auto document = [&](JsonWriter& w) { w.beginObject().key("r").raw(raw).endObject(); };
  EXPECT_EQ(written(document),
            "{\n"
            "  \"r\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.50,\n"
            "      {},\n"
            "      [],\n"
            "      {\n"
            "        \"k\": -1E+2\n"
            "      }\n"
            "    ],\n"
            "    \"a\": \"x\\u0041\\/\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(written(document, JsonLayout::Compact),
            R"({"r":{"b":[1,2.50,{},[],{"k":-1E+2}],"a":"x\u0041\/"}})");

  struct Case {
    std::string_view raw, want;
  };
  // Raw strings are copied, not quoted anew, so U+2028 stays as bytes here although string()
  // escapes it. Invalid UTF-8 is still replaced.
  const Case cases[] = {
      {" null ", "[\n  null\n]"},
      {"{}", "[\n  {}\n]"},
      {"[\n]", "[\n  []\n]"},
      {"\"a\xff\"", "[\n  \"a\uFFFD\"\n]"},
      {"\"\u2028<&>\"", "[\n  \"\u2028<&>\"\n]"},
      // A paid answer printed by quarnel call keeps numbers a double cannot hold.
      {"[1e400,-1e400,1.5]", "[\n  [\n    1e400,\n    -1e400,\n    1.5\n  ]\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](JsonWriter& w) { w.beginArray().raw(c.raw).endArray(); }), c.want)
        << quote(c.raw);
  }
}

TEST(JsonWriter, RefusesInvalidRawJson) {
  // "1 2" and "[1]]" start with a complete value and fail on what follows it; "01" fails likewise,
  // because the number ends after the zero.
  for (const std::string_view raw :
       {"", "  ", "{", "[1,]", "{\"a\" 1}", "1 2", "tru", "\"\t\"", "{'a':1}", "01", "[1]]"}) {
    const auto error = writeError([&](JsonWriter& w) { w.beginArray().raw(raw).endArray(); });
    ASSERT_TRUE(error) << quote(raw);
    // The prefix shows that the refusal came from scanning the raw text and not from the array
    // around it.
    EXPECT_TRUE(error->starts_with("raw JSON value is invalid: ")) << *error;
  }
}

TEST(JsonWriter, ReportsMisuse) {
  // Two of these make no wrong call: the object left open and the lambda that writes nothing are
  // refused only by finish(), as incomplete.
  const std::function<void(JsonWriter&)> cases[] = {
      [](JsonWriter& w) { w.beginObject().string("no key").endObject(); },
      [](JsonWriter& w) { w.beginObject().key("a").key("b").null().endObject(); },
      [](JsonWriter& w) { w.beginArray().key("a").null().endArray(); },
      [](JsonWriter& w) { w.beginObject().endArray(); },
      [](JsonWriter& w) { w.beginObject().key("dangling").endObject(); },
      [](JsonWriter& w) { w.null().null(); },
      [](JsonWriter& w) { w.beginObject(); },
      [](JsonWriter& w) { w.endObject(); },
      [](JsonWriter&) {},
      // The first error sticks even when later calls would balance the document.
      [](JsonWriter& w) { w.beginArray().endObject().endArray(); },
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(writeError(cases[i])) << "case " << i;
  }
}

TEST(JsonWriter, EncodesGenericDocuments) {
  auto value = parseJson(R"({"q": "<x>", "n": 42})");
  ASSERT_TRUE(value.has_value());
  // Goes through encodeJson() instead of a writer. The members come out sorted and < is not
  // escaped; a failure would give an empty string and so a mismatch.
  EXPECT_EQ(encodeJson(*value, JsonLayout::Compact).value_or(""), R"({"n":42,"q":"<x>"})");
}

}  // namespace
}  // namespace quarnel
