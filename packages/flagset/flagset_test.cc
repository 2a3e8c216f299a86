/*
 * Runs FlagSet over tables of argument lists and compares the targets, the operands, the error
 * text and what was written to the output stream. The table tests build a new set for each row,
 * because targets and collected values keep what an earlier parse stored. Further tests cover help
 * requests, the usage listing and names defined twice. Collector plays the part of an option with
 * its own checks, whose refusals must reach the message.
 */
#include "quarnel/flagset/flagset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>

#include "quarnel/base/text.h"

namespace quarnel {
namespace {

using Words = std::vector<std::string>;

// Quotes each word, so that a trace shows empty words and where each one ends.
std::string joined(const Words& words) {
  std::string out;
  for (const auto& w : words) out += quote(w) + " ";
  return out;
}

// A repeatable option that collects its uses and refuses "bad" and a second "once".
class Collector : public FlagValue {
 public:
  // Keeps the uses in order, repeats included. The text of a refusal becomes the reason at the end
  // of FlagSet's message.
  Result<void> set(std::string_view text) override {
    if (text == "bad") return fail("collector refuses \"bad\"");
    if (text == "once" && std::ranges::find(items, "once") != items.end()) {
      return fail("once was provided more than once");
    }
    items.emplace_back(text);
    return {};
  }
  // FlagSet::var reads this for the default note, so items present at definition are listed there.
  std::string string() const override {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ":") + item;
    return out;
  }
  Words items;
};

// One option of every kind, with non-zero defaults so that untouched targets show.
struct Fixture {
  std::ostringstream output;
  // Must follow output, since members are initialized in order of declaration and this one is
  // given the stream.
  FlagSet set{"test", output};
  std::string s;
  bool b = false;
  std::int64_t n = 0;
  Collector v;

  // The definitions run in the body, when the targets already exist, because they write to them or
  // read from them.
  Fixture() {
    set.stringVar(&s, "s", "dflt", "a text");
    set.boolVar(&b, "b", false, "a switch");
    set.intVar(&n, "n", 7, "a number");
    set.var(&v, "v", "repeatable");
    // Neither word is defined as an option here; parse stops at them and keeps them as operands.
    set.setOperandWords({"--help", "--version"});
  }
};

TEST(FlagSet, DefinitionStoresDefaults) {
  Fixture f;
  EXPECT_EQ(f.s, "dflt");
  EXPECT_FALSE(f.b);
  EXPECT_EQ(f.n, 7);
  // Starts as the opposite of the default, so the true seen below can only come from boolVar.
  bool on = false;
  f.set.boolVar(&on, "on", true, "");
  EXPECT_TRUE(on);
}

// Each row states the whole result, so an option that is not in args must still show its default:
// "dflt", false or 7. A successful parse must also write nothing.
TEST(FlagSet, ReadsValuesAndOperands) {
  struct Case {
    Words args;
    std::string s;
    bool b;
    std::int64_t n;
    Words v, operands;
  };
  const Case cases[] = {
      {{}, "dflt", false, 7, {}, {}},
      {{"-s", "x"}, "x", false, 7, {}, {}},
      {{"--s=x", "op"}, "x", false, 7, {}, {"op"}},
      {{"-s=", "-b"}, "", true, 7, {}, {}},
      {{"-s=a=b"}, "a=b", false, 7, {}, {}},
      // the next word is the value whatever it looks like
      {{"-s", "-b"}, "-b", false, 7, {}, {}},
      {{"--s", "--"}, "--", false, 7, {}, {}},
      {{"-s", "-"}, "-", false, 7, {}, {}},
      {{"-s", "--help"}, "--help", false, 7, {}, {}},
      {{"-n", "-3"}, "dflt", false, -3, {}, {}},
      // last use wins; a repeatable option gets every use
      {{"-s", "a", "--s", "b", "-n=1", "-n=2"}, "b", false, 2, {}, {}},
      {{"-v", "a", "--v=b", "-v", "a"}, "dflt", false, 7, {"a", "b", "a"}, {}},
      // yes/no options take no next word
      {{"-b"}, "dflt", true, 7, {}, {}},
      {{"--b=false"}, "dflt", false, 7, {}, {}},
      {{"-b", "-b=0", "-b=T"}, "dflt", true, 7, {}, {}},
      {{"-b", "false"}, "dflt", true, 7, {}, {"false"}},
      // reading stops at a word without a dash, a lone "-", or after "--"
      {{"x", "-b"}, "dflt", false, 7, {}, {"x", "-b"}},
      {{"", "-b"}, "dflt", false, 7, {}, {"", "-b"}},
      {{"-b", "-", "-n", "1"}, "dflt", true, 7, {}, {"-", "-n", "1"}},
      {{"-b", "--", "-n", "1"}, "dflt", true, 7, {}, {"-n", "1"}},
      {{"--", "--"}, "dflt", false, 7, {}, {"--"}},
      // operand words end reading and stay; only the exact words
      {{"-b", "--help", "-s", "x"}, "dflt", true, 7, {}, {"--help", "-s", "x"}},
      {{"-s", "p", "--version"}, "p", false, 7, {}, {"--version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Fixture f;
    ASSERT_TRUE(f.set.parse(c.args).has_value());
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.v.items, c.v);
    EXPECT_EQ(f.set.args(), c.operands);
    EXPECT_EQ(f.output.str(), "");
  }
}

// The same message is expected in two places, as the error text and at the start of the output
// with the usage after it. None of these failures may pass for a help request.
TEST(FlagSet, FailuresWriteMessageThenUsage) {
  struct Case {
    Words args;
    std::string message;
  };
  // Messages about a name show it with one dash however it was typed, so "--x=1" reports "-x",
  // while syntax errors repeat the word as it was. Names are case-sensitive: "-S" is unknown
  // although "s" is defined.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-S"}, "flag provided but not defined: -S"},
      {{"-b", "-x", "-s", "y"}, "flag provided but not defined: -x"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--n"}, "flag needs an argument: -n"},
      {{"-v"}, "flag needs an argument: -v"},
      {{"---s"}, "bad flag syntax: ---s"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=s"}, "bad flag syntax: -=s"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-b=yes"}, R"(invalid boolean value "yes" for -b: parse error)"},
      {{"-b="}, R"(invalid boolean value "" for -b: parse error)"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n=\t"}, R"(invalid value "\t" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-v", "bad"}, R"(invalid value "bad" for flag -v: collector refuses "bad")"},
      {{"-v", "once", "-v=once"},
       R"(invalid value "once" for flag -v: once was provided more than once)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Fixture f;
    auto result = f.set.parse(c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.message);
    EXPECT_FALSE(result.error().is(ErrHelp));
    // Asking for the usage again gives the same text even after "-v once" has changed v, because
    // the notes were fixed at definition.
    EXPECT_EQ(f.output.str(), c.message + "\n" + f.set.usage());
  }
}

// "-s a" is stored, "-x" fails, and the words after it are not read: s stays "a", and "op" does
// not become an operand.
TEST(FlagSet, FailureStopsReading) {
  Fixture f;
  const Words args = {"-s", "a", "-x", "-s", "b", "op"};
  ASSERT_FALSE(f.set.parse(args).has_value());
  EXPECT_EQ(f.s, "a");
  EXPECT_TRUE(f.set.args().empty());
}

// Help is reported as an error of its own kind, with no message line before the usage. The value
// in "--help=x" is ignored, and "-b" before "--h" does not get in the way.
TEST(FlagSet, UndefinedHelpWritesUsageOnly) {
  for (const Words& args : {Words{"-h"}, Words{"-help"}, Words{"--help=x"}, Words{"-b", "--h"}}) {
    SCOPED_TRACE(joined(args));
    std::ostringstream output;
    FlagSet set("test", output);
    bool b = false;
    set.boolVar(&b, "b", false, "a switch");
    auto result = set.parse(args);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(ErrHelp));
    EXPECT_EQ(result.error().text(), "flag: help requested");
    EXPECT_EQ(output.str(), "Usage of test:\n  -b\n    \ta switch\n");
  }
}

// A definition takes precedence over the built-in help: "-h" sets a switch, and "--help" takes
// "me" as its value.
TEST(FlagSet, DefinedHelpIsAnOrdinaryOption) {
  std::ostringstream output;
  FlagSet set("test", output);
  bool h = false;
  std::string help;
  set.boolVar(&h, "h", false, "");
  set.stringVar(&help, "help", "", "");
  ASSERT_TRUE(set.parse(Words{"-h", "--help", "me"}).has_value());
  EXPECT_TRUE(h);
  EXPECT_EQ(help, "me");
  EXPECT_EQ(output.str(), "");
}

// The match is exact, so mixed case such as "tRUE" and a leading space are refused.
TEST(FlagSet, BooleanSpellings) {
  struct Case {
    std::string text;
    std::optional<bool> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
      {"yes", {}},    {"tRUE", {}},     {"2", {}},        {" true", {}},
      {"on", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.text));
    std::ostringstream output;
    FlagSet set("test", output);
    // The opposite of the wanted value, so an accepted spelling has to change b. For a refused one
    // this is true, and it must survive the failed parse.
    const bool start = !c.want.value_or(false);
    bool b = start;
    set.boolVar(&b, "b", start, "");
    auto result = set.parse(Words{"-b=" + c.text});
    ASSERT_EQ(result.has_value(), c.want.has_value());
    EXPECT_EQ(b, c.want.value_or(start));
  }
}

// Covers both ends of the range, 2^63 - 1 and -2^63, with the first value beyond each. A leading
// zero means octal, so "010" is 8 and "-017" is -(8 + 7) = -15.
TEST(FlagSet, IntegerFormsAndRange) {
  struct Case {
    std::string text;
    std::int64_t want;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"0x10", 16, ""},
      {"0XfF", 255, ""},
      {"-0x8000000000000000", INT64_MIN, ""},
      {"0x7fffffffffffffff", INT64_MAX, ""},
      {"010", 8, ""},
      {"00", 0, ""},
      {"-017", -15, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B11", 3, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"1_000", 0, "parse error"},
      {"12abc", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {"--1", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0x-1", 0, "parse error"},
      {"0o", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0o8", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"99999999999999999999x", 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.text));
    std::ostringstream output;
    FlagSet set("test", output);
    std::int64_t n = 0;
    // No accepted row wants 1, so a parse that stores nothing cannot pass; a refused row must
    // leave the 1 in place.
    set.intVar(&n, "n", 1, "");
    auto result = set.parse(Words{"-n", c.text});
    if (c.reason.empty()) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(n, c.want);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(),
                "invalid value " + quote(c.text) + " for flag -n: " + c.reason);
      EXPECT_EQ(n, 1);
    }
  }
}

// Each option takes two lines, the name with its kind word and then the usage text. Empty and
// false defaults add no note, while "{}" is shown in quotes.
TEST(FlagSet, UsageListingOfTheCallOptions) {
  std::ostringstream output;
  FlagSet set("call", output);
  std::string data, dataFile, maxAmount, idempotencyKey;
  bool yes = false;
  Collector files;
  // defined out of order: the listing sorts by name
  set.boolVar(&yes, "yes", false, "skip the terminal confirmation; spend limit still applies");
  set.stringVar(&maxAmount, "max-amount-atomic", "", "hard payment limit in atomic units");
  set.stringVar(&data, "data", "{}", "request parameters as a JSON object");
  set.stringVar(&dataFile, "data-file", "", "read request parameters from a JSON file");
  set.var(&files, "file", "file binding in field=/path form; repeatable");
  set.stringVar(&idempotencyKey, "idempotency-key", "", "stable 8-128 character request identifier");
  EXPECT_EQ(set.usage(),
            "Usage of call:\n"
            "  -data string\n"
            "    \trequest parameters as a JSON object (default \"{}\")\n"
            "  -data-file string\n"
            "    \tread request parameters from a JSON file\n"
            "  -file value\n"
            "    \tfile binding in field=/path form; repeatable\n"
            "  -idempotency-key string\n"
            "    \tstable 8-128 character request identifier\n"
            "  -max-amount-atomic string\n"
            "    \thard payment limit in atomic units\n"
            "  -yes\n"
            "    \tskip the terminal confirmation; spend limit still applies\n");
}

// String defaults go through quote, so the marks around team appear with a backslash in the
// listing; the literal below escapes both characters once more.
TEST(FlagSet, UsageListingOfTheGlobalOptions) {
  std::ostringstream output;
  FlagSet set("quarnel", output);
  std::string baseURL, profile;
  set.stringVar(&profile, "profile", "work \"team\"", "local signer profile");
  set.stringVar(&baseURL, "base-url", "https://market.example/api", "Marketplace API base URL");
  EXPECT_EQ(set.usage(),
            "Usage of quarnel:\n"
            "  -base-url string\n"
            "    \tMarketplace API base URL (default \"https://market.example/api\")\n"
            "  -profile string\n"
            "    \tlocal signer profile (default \"work \\\"team\\\"\")\n");
}

TEST(FlagSet, UsageShowsNonZeroDefaultsAsDefined) {
  std::ostringstream output;
  FlagSet set("services search", output);
  std::int64_t limit = 0, zero = 0, negative = 0;
  bool on = false, off = true;
  Collector roots;
  // Filled before var is called, so "/a:/b" counts as the default.
  roots.items = {"/a", "/b"};
  set.intVar(&limit, "limit", 20, "maximum results");
  // A default of zero gets no note, unlike the -1 below.
  set.intVar(&zero, "z", 0, "zero");
  set.intVar(&negative, "neg", -1, "negative");
  set.boolVar(&on, "on", true, "on");
  set.boolVar(&off, "off", false, "off");
  set.var(&roots, "root", "roots");
  const std::string listing =
      "Usage of services search:\n"
      "  -limit int\n    \tmaximum results (default 20)\n"
      "  -neg int\n    \tnegative (default -1)\n"
      "  -off\n    \toff\n"
      "  -on\n    \ton (default true)\n"
      "  -root value\n    \troots (default /a:/b)\n"
      "  -z int\n    \tzero\n";
  EXPECT_EQ(set.usage(), listing);
  // Values read later do not change the defaults shown.
  ASSERT_TRUE(set.parse(Words{"-limit", "5", "-root", "/c", "-on=false"}).has_value());
  // The parse has added "/c" to roots and changed limit and on, yet the listing is the same.
  EXPECT_EQ(set.usage(), listing);
}

// "B" is 0x42 and "b" is 0x62, so the capital comes first, and "b" precedes "b-c" as its prefix.
// The byte 0xc3 comes last because bytes compare as unsigned.
TEST(FlagSet, NamesSortByBytes) {
  std::ostringstream output;
  FlagSet set("t", output);
  bool a = false, b = false, c = false, d = false;
  set.boolVar(&a, "\xc3\xa9", false, "e-acute");
  set.boolVar(&b, "b", false, "b");
  set.boolVar(&c, "B", false, "B");
  set.boolVar(&d, "b-c", false, "b-c");
  EXPECT_EQ(set.usage(),
            "Usage of t:\n  -B\n    \tB\n  -b\n    \tb\n  -b-c\n    \tb-c\n"
            "  -\xc3\xa9\n    \te-acute\n");
}

// The definition methods return nothing, so the duplicate surfaces in parse, even when there are
// no words to read.
TEST(FlagSet, RedefinitionFailsParse) {
  std::ostringstream output;
  FlagSet set("t", output);
  std::string first, second;
  set.stringVar(&first, "p", "", "");
  set.stringVar(&second, "p", "", "");
  auto result = set.parse(Words{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "t flag redefined: p");
}

}  // namespace
}  // namespace quarnel
