#include "quarnel/base/text.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceFromBothEnds) {
  struct Case { std::string_view in, want; };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u2003x\u3000\u2028", "x"},       // no-break, em and ideographic space, line separator
      {"\u0085work\u202f", "work"},
      {"\u200bx\u200b", "\u200bx\u200b"},       // zero-width space is not White_Space
      {"\xff \xfe", "\xff \xfe"},               // invalid bytes stop trimming
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(Quote, EscapesLikeADoubleQuotedLiteral) {
  struct Case { std::string_view in, want; };
  const Case cases[] = {
      {"Services", R"("Services")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\u00e9 \u65e5", "\"caf\u00e9 \u65e5\""},
      {"\u00a0\u2028\u200b", R"("\u00a0\u2028\u200b")"},
      {"\U000e0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

// Shown as typed unless quote would escape more than double quotes and backslashes.
TEST(Quote, PrintableTextIsShownAsItIs) {
  struct Case { std::string_view in, want; };
  const Case cases[] = {
      {"", ""},
      {"USDC", "USDC"},
      {"a \"b\" \\ caf\u00e9 \u65e5", "a \"b\" \\ caf\u00e9 \u65e5"},
      {"0x11\x1b[2K", R"("0x11\x1b[2K")"},
      {"Scan\u202e", R"("Scan\u202e")"},
      {"a\"\n", R"("a\"\n")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(printableOrQuoted(c.in), c.want) << quote(c.in);
}

TEST(LetterCase, LowersAndFoldsUnicode) {
  EXPECT_EQ(toLower("IMAGE Tools \u00c9\u0394"), "image tools \u00e9\u03b4");
  EXPECT_EQ(toLower("a\xffz"), "a\uFFFDz");
  EXPECT_TRUE(equalFold("HTTPS://H", "https://h"));
  EXPECT_TRUE(equalFold("0xABCdef", "0xabcDEF"));
  EXPECT_TRUE(equalFold("\u00c9T\u00c9", "\u00e9t\u00e9"));
  EXPECT_FALSE(equalFold("abc", "abcd"));
  EXPECT_FALSE(equalFold("eip155:8453", "eip155:84532"));
}

TEST(Utf8, ReplacesInvalidBytes) {
  EXPECT_EQ(toValidUtf8("ok\xc3\x28 \xed\xa0\x80"), "ok\uFFFD( \uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(toValidUtf8("\xe2\x82\xac"), "\u20ac");
}

}  // namespace
}  // namespace quarnel

#include <cstdlib>

#include "quarnel/base/env.h"

namespace quarnel {
namespace {

TEST(EnvOr, TrimsAndFallsBackOnBlank) {
  ::unsetenv("QUARNEL_ENV_TEST");
  EXPECT_EQ(envOr("QUARNEL_ENV_TEST", "default"), "default");
  ::setenv("QUARNEL_ENV_TEST", " \t ", 1);
  EXPECT_EQ(envOr("QUARNEL_ENV_TEST", "default"), "default");
  ::setenv("QUARNEL_ENV_TEST", "  work  ", 1);
  EXPECT_EQ(envOr("QUARNEL_ENV_TEST", "default"), "work");
  ::unsetenv("QUARNEL_ENV_TEST");
}

}  // namespace
}  // namespace quarnel
