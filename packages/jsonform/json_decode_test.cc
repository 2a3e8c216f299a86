/*
 * Checks parsing and record decoding from the outside, through text and expected results. The
 * ParseJson tests compare parseJson, isValidJson and parseJsonKeepingHugeNumbers on grammar,
 * nesting, numbers and strings. The DecodeJson tests run decodeJsonText on Sample, a local record
 * that contains Node records; the jsonFields overloads supply the key table of each. Most of them
 * go through the helper `decoded`, which expects success, while the failure tests call
 * decodeJsonText directly.
 */
#include "quarnel/json/decode.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "quarnel/base/text.h"

namespace quarnel {
namespace {

// Both entry points get every text and must agree. They part ways on numbers beyond the double
// range, which ReadsNumbersByKind covers.
TEST(ParseJson, AcceptsExactlyOneValue) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , true , null , \"x\" ] } \n", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", true},
      {"-0", true},
      {"0.5e-3", true},
      {"1E+2", true},
      {"[]", true},
      {"{}", true},
      {"", false},
      {"   ", false},
      {"1 2", false},
      {"{} x", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"{\"a\":1,}", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{1:2}", false},
      {"{'a':1}", false},
      {"[", false},
      {"]", false},
      {"[1]]", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"-", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {"nul", false},
      {"True", false},
      {"\"abc", false},
      {"\"\\x\"", false},
      {"\"\\u12G4\"", false},
      {"\"tab\there\"", false},
      {"\"\x1f\"", false},
      {"[1] // comment", false},
      {"\xef\xbb\xbf{}", false},  // byte order mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidJson(c.text), c.valid) << quote(c.text);
    EXPECT_EQ(parseJson(c.text).has_value(), c.valid) << quote(c.text);
  }
  auto error = parseJson("[1, x]");
  ASSERT_FALSE(error.has_value());
  // The position counts bytes from zero: the bracket is 0, the digit 1, the comma 2, the space 3
  // and x is 4.
  EXPECT_EQ(error.error().text(), "invalid character \"x\" at byte 4 of JSON input");
}

// The limit is exact, 10000 open arrays and not one more, and must also hold in isValidJson, which
// builds no value.
TEST(ParseJson, LimitsNesting) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parseJson(nested(10000)).has_value());
  EXPECT_TRUE(isValidJson(nested(10000)));
  EXPECT_FALSE(parseJson(nested(10001)).has_value());
  EXPECT_FALSE(isValidJson(nested(10001)));
}

TEST(ParseJson, ReadsNumbersByKind) {
  const auto parsed = [](std::string_view text) {
    auto value = parseJson(text);
    EXPECT_TRUE(value.has_value()) << text;
    // A failed parse becomes a JSON null, so a following as_int64() or as_double() throws and
    // fails the test instead of reading an empty result.
    return value.value_or(nullptr);
  };
  // -0 has neither fraction nor exponent, so it is an integer token and loses its sign.
  EXPECT_TRUE(parsed("-0").is_int64());
  EXPECT_EQ(parsed("-0").as_int64(), 0);
  EXPECT_EQ(parsed("9223372036854775807").as_int64(), INT64_MAX);
  EXPECT_EQ(parsed("-9223372036854775808").as_int64(), INT64_MIN);
  // The boundaries of each kind: 2^63 is one too many for int64 and becomes uint64, 2^64 is one
  // too many for uint64 and becomes a double. -2^63 - 1 has no unsigned form, so it becomes a
  // double too and rounds to -2^63.
  EXPECT_EQ(parsed("9223372036854775808").as_uint64(), 9223372036854775808u);
  EXPECT_EQ(parsed("18446744073709551616").as_double(), 18446744073709551616.0);
  EXPECT_EQ(parsed("-9223372036854775809").as_double(), -9223372036854775808.0);
  // A fraction or an exponent makes the token a double even when its value is whole.
  EXPECT_EQ(parsed("1.0").as_double(), 1.0);
  EXPECT_EQ(parsed("1e3").as_double(), 1000.0);
  // Correctly rounded: the largest subnormal, and the halfway case below it.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(parsed("2.2250738585072011e-308").as_double()),
            0x000FFFFFFFFFFFFFu);
  // This text lies just above half of the smallest subnormal, so it must round up to that number
  // and not down to zero.
  EXPECT_EQ(parsed("2.4703282292062328e-324").as_double(), 5e-324);
  // Below the smallest subnormal: a signed zero. Beyond the largest double: an error.
  EXPECT_EQ(parsed("1e-400").as_double(), 0.0);
  // -0.0 compares equal to 0.0, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(parsed("-1e-400").as_double()));
  // A zero mantissa stays zero under the largest exponent and must not be taken for a number out
  // of range.
  EXPECT_EQ(parsed("0e999999999999").as_double(), 0.0);
  // 1.8e308 is just past the largest double, about 1.797e308. The last text has an exponent of
  // twenty nines, too long for a 64-bit integer, so it also checks that reading the exponent does
  // not overflow.
  for (const std::string_view big : {"1e400", "-1e400", "1.8e308", "1e99999999999999999999"}) {
    auto value = parseJson(big);
    ASSERT_FALSE(value.has_value()) << big;
    EXPECT_EQ(value.error().text(), "JSON number " + std::string(big) + " is out of range");
    EXPECT_TRUE(isValidJson(big)) << "the grammar allows it";
  }
}

// A paid answer is never refused for its numbers: those a double cannot hold keep their
// exact text, every other number is read as parseJson reads it.
TEST(ParseJson, KeepsHugeNumbersAsTheirTextWhenAsked) {
  // An integer token can be too large as well: 400 nines fit neither integer type, and the leading
  // power of ten is 399.
  const std::string digits400(400, '9');
  const std::string text = R"({"big": 1e400, "neg": -1e400, "digits": )" + digits400 +
                           R"(, "list": [1.8e308, 2.5, -7, 1e-400], "plain": 12345678901})";
  ASSERT_FALSE(parseJson(text));
  auto value = parseJsonKeepingHugeNumbers(text);
  ASSERT_TRUE(value) << value.error().text();
  const auto& o = value->as_object();
  // Comparing with a literal also checks the kind, since a JSON number never equals a JSON string.
  EXPECT_EQ(o.at("big"), "1e400");
  EXPECT_EQ(o.at("neg"), "-1e400");
  EXPECT_EQ(o.at("digits").as_string(), digits400);
  EXPECT_EQ(o.at("list").at(0), "1.8e308");
  EXPECT_EQ(o.at("list").at(1).as_double(), 2.5);
  EXPECT_EQ(o.at("list").at(2).as_int64(), -7);
  EXPECT_EQ(o.at("list").at(3).as_double(), 0.0);
  EXPECT_EQ(o.at("plain").as_int64(), 12345678901);
  // The closing brace is missing: number ranges are relaxed, syntax is not.
  EXPECT_FALSE(parseJsonKeepingHugeNumbers(R"({"a": 1e400)")) << "the grammar still holds";
}

TEST(ParseJson, DecodesStrings) {
  struct Case {
    std::string_view text, want;
  };
  // A lone surrogate escape gives one U+FFFD, but the raw bytes ED A0 80 give three, one for each
  // byte. After a lone high surrogate the next escape is still read on its own, so a valid pair
  // behind it survives. Literals are split after \xff because a hex escape would swallow a
  // following b or digit, and the NUL case needs an explicit length because a plain literal would
  // end there.
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u65E5")", "\u00e9\u65e5"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},            // lone high surrogate at the end
      {R"("\ude00x")", "\uFFFDx"},          // lone low surrogate
      {R"("\ud83d\u0041")", "\uFFFDA"},     // high surrogate not followed by a low one
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {"\"a\xff" "b\"", "a\uFFFDb"},        // invalid UTF-8 is accepted and replaced
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\u2028<&>\"", "\u2028<&>"},
      {R"("\u0000")", std::string_view("\0", 1)},
      // Runs longer than sixteen bytes between escapes and other text.
      {"\"0123456789abcdefghij\\n0123456789abcdefghij\xff" "0123456789abcdefghij\u00e9\\t"
       "0123456789abcdefghij\"",
       "0123456789abcdefghij\n0123456789abcdefghij\uFFFD0123456789abcdefghij\u00e9\t"
       "0123456789abcdefghij"},
      {R"("0123456789abcdefghij\u00e90123456789abcdefghij\"0123456789abcdefghij\ud83d")",
       "0123456789abcdefghij\u00e90123456789abcdefghij\"0123456789abcdefghij\uFFFD"},
  };
  for (const auto& c : cases) {
    auto value = parseJson(c.text);
    ASSERT_TRUE(value.has_value()) << quote(c.text);
    // get_string() below does not check the kind, so this has to stop the test first.
    ASSERT_TRUE(value->is_string()) << quote(c.text);
    EXPECT_EQ(std::string_view(value->get_string()), c.want) << quote(c.text);
  }
  // Keys take the same decoding as string values, both for escapes and for invalid bytes.
  auto keyed = parseJson("{\"k\\u00e9\xff\": 1}");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_TRUE(keyed->as_object().contains("k\u00e9\uFFFD"));
}

// A small record family with every kind of field that the decoder supports.
struct Node {
  std::string Label;
  std::int64_t Size = 0;
  // A pointer is needed because Node is still incomplete here; it lets records nest to any depth.
  std::shared_ptr<const Node> Next;
};

struct Sample {
  std::string Name;
  std::int64_t Count = 0;
  bool Enabled = false;
  // The optional keeps an absent list apart from an empty one; the plain vector below cannot.
  std::optional<std::vector<std::string>> Tags;
  std::vector<std::string> Aliases;
  std::vector<Node> Nodes;
  std::shared_ptr<const Node> Child;
  boost::json::object Extra;
  // These two have keys that differ only in case, which lets a test tell an exact match from a
  // folded one.
  std::string Mode;
  std::string ModeUpper;
};

// The type_identity argument carries no data and only selects the overload for the record type.
// The table is static so that the returned span stays valid after the call.
std::span<const JsonField<Node>> jsonFields(std::type_identity<Node>) {
  static constexpr JsonField<Node> fields[] = {
      jsonField<&Node::Label>("label"),
      jsonField<&Node::Size>("size"),
      jsonField<&Node::Next>("next"),
  };
  return fields;
}

std::span<const JsonField<Sample>> jsonFields(std::type_identity<Sample>) {
  static constexpr JsonField<Sample> fields[] = {
      jsonField<&Sample::Name>("name"),       jsonField<&Sample::Count>("count"),
      jsonField<&Sample::Enabled>("enabled"), jsonField<&Sample::Tags>("tags"),
      jsonField<&Sample::Aliases>("aliases"), jsonField<&Sample::Nodes>("nodes"),
      jsonField<&Sample::Child>("child"),     jsonField<&Sample::Extra>("extra"),
      jsonField<&Sample::Mode>("mode"),       jsonField<&Sample::ModeUpper>("MODE"),
  };
  return fields;
}

// On failure this records the error and returns a default Sample, so the calling test goes on with
// default fields.
Sample decoded(std::string_view text) {
  auto sample = decodeJsonText<Sample>(text);
  EXPECT_TRUE(sample.has_value()) << text << ": " << (sample ? "" : sample.error().text());
  return sample.value_or(Sample{});
}

TEST(DecodeJson, FillsEveryKindOfField) {
  const Sample s = decoded(R"({
    "name": "scan", "count": -9223372036854775808, "enabled": true,
    "tags": ["a", "", null], "aliases": [],
    "nodes": [{"label": "n0", "size": 1}, null, {"next": {"label": "deep", "next": {"size": 7}}}],
    "child": {"label": "c"}, "extra": {"z": [1.5, {"q": null}]}
  })");
  EXPECT_EQ(s.Name, "scan");
  EXPECT_EQ(s.Count, INT64_MIN);
  EXPECT_TRUE(s.Enabled);
  // A null element is not dropped: it adds an empty string, and the list keeps its length.
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "", ""}));
  EXPECT_TRUE(s.Aliases.empty());
  ASSERT_EQ(s.Nodes.size(), 3u);
  EXPECT_EQ(s.Nodes[0].Label, "n0");
  EXPECT_EQ(s.Nodes[0].Size, 1);
  EXPECT_EQ(s.Nodes[1].Label, "");  // a null element is an empty record
  // The && stops at a null pointer, and the assertion guards the dereferences that follow.
  ASSERT_TRUE(s.Nodes[2].Next && s.Nodes[2].Next->Next);
  EXPECT_EQ(s.Nodes[2].Next->Label, "deep");
  EXPECT_EQ(s.Nodes[2].Next->Next->Size, 7);
  ASSERT_TRUE(s.Child);
  EXPECT_EQ(s.Child->Label, "c");
  EXPECT_EQ(s.Extra, parseJson(R"({"z": [1.5, {"q": null}]})")->as_object());
}

TEST(DecodeJson, MatchesKeysExactlyThenWithoutCase) {
  EXPECT_EQ(decoded(R"({"NAME": "x", "Count": 2, "ENABLED": true})").Count, 2);
  EXPECT_EQ(decoded(R"({"NAME": "x"})").Name, "x");
  // Keys are applied in document order; differently cased keys reach one field.
  EXPECT_EQ(decoded(R"({"name": "a", "NAME": "b"})").Name, "b");
  EXPECT_EQ(decoded(R"({"NAME": "b", "name": "a"})").Name, "a");
  EXPECT_EQ(decoded(R"({"name": "a", "name": "b"})").Name, "b");
  // An exact name wins; a folded match takes the first field in table order.
  const Sample s = decoded(R"({"MODE": "upper", "mode": "lower", "Mode": "folded"})");
  EXPECT_EQ(s.ModeUpper, "upper");
  EXPECT_EQ(s.Mode, "folded");
  // Unicode simple case folding: U+017F folds to s.
  EXPECT_EQ(decoded("{\"child\": {\"\u017fize\": 4}}").Child->Size, 4);
  // A shorter or longer key is unknown, not a partial match.
  EXPECT_EQ(decoded(R"({"nam": "x", "names": "y"})").Name, "");
}

TEST(DecodeJson, NullAndUnknownKeysLeaveFieldsAlone) {
  const Sample nulls = decoded(
      R"({"name": null, "count": null, "enabled": null, "tags": null, "nodes": null,
          "child": null, "extra": null})");
  EXPECT_EQ(nulls.Name, "");
  EXPECT_FALSE(nulls.Tags.has_value());
  EXPECT_FALSE(nulls.Child);
  EXPECT_TRUE(nulls.Extra.empty());
  // Absent and empty lists stay apart.
  EXPECT_FALSE(decoded("{}").Tags.has_value());
  ASSERT_TRUE(decoded(R"({"tags": []})").Tags.has_value());
  EXPECT_TRUE(decoded(R"({"tags": []})").Tags->empty());
  // Unknown keys of any kind are skipped, also where a known key would not fit.
  const Sample unknown = decoded(R"({"zzz": {"a": [1, "x"]}, "count": 3, "counts": "x", "n": 1.5})");
  EXPECT_EQ(unknown.Count, 3);
  // A null document is accepted and gives a record with its defaults.
  EXPECT_EQ(decoded("null").Name, "");
}

TEST(DecodeJson, WrongKindFailsTheWholeDocument) {
  // 3.0 and 1e3 are whole but held as doubles, and 9223372036854775808 is held as a uint64, so
  // none of them fits Count. The case with "enabled": "yes" shows that fields decoded earlier do
  // not rescue the result.
  const std::string_view cases[] = {
      R"({"count": "3"})",
      R"({"count": 3.0})",
      R"({"count": 1e3})",
      R"({"count": 9223372036854775808})",
      R"({"count": -9223372036854775809})",
      R"({"count": true})",
      R"({"name": 5})",
      R"({"name": ["x"]})",
      R"({"enabled": "true"})",
      R"({"enabled": 1})",
      R"({"tags": {"a": "b"}})",
      R"({"tags": "a"})",
      R"({"tags": [1]})",
      R"({"aliases": [{}]})",
      R"({"nodes": {}})",
      R"({"nodes": [5]})",
      R"({"child": []})",
      R"({"child": "x"})",
      R"({"child": {"next": {"size": "big"}}})",
      R"({"extra": []})",
      R"({"extra": "x"})",
      R"({"name": "ok", "count": 1, "tags": ["ok"], "enabled": "yes"})",
      R"([])",
      R"("text")",
  };
  for (const auto text : cases) {
    EXPECT_FALSE(decodeJsonText<Sample>(text).has_value()) << text;
  }
}

TEST(DecodeJson, NamesWhereTheWrongKindWas) {
  auto sample = decodeJsonText<Sample>(
      R"({"nodes": [{}, {"next": {"Size": 1.5}}]})");
  ASSERT_FALSE(sample.has_value());
  // The path repeats the key as the document spells it, "Size", not the table's "size", and
  // indexes count from zero.
  EXPECT_EQ(sample.error().text(),
            "JSON value at nodes[1].next.Size is not an integer in the 64-bit range");
  // A wrong kind at the top has no path, so the " at" part is left out.
  EXPECT_EQ(decodeJsonText<Sample>("[]").error().text(), "JSON value is not an object");
  // A syntax error keeps the parser's own message.
  EXPECT_EQ(decodeJsonText<Sample>("{").error().text(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace quarnel
