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

// quote escapes like a double-quoted literal; printableOrQuoted leaves a text that
// needs no escape but of double quotes and backslashes as it is.
TEST(Quote, EscapesLikeADoubleQuotedLiteral) {
  struct Case { std::string_view in, want, shown; };
  const Case cases[] = {
      {"", R"("")", ""},
      {"Services", R"("Services")", "Services"},
      {"a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")", R"("\n\t\r\a\b\f\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")", R"("\xff")"},
      {"caf\u00e9 \u65e5", "\"caf\u00e9 \u65e5\"", "caf\u00e9 \u65e5"},
      {"\u00a0\u2028\u200b", R"("\u00a0\u2028\u200b")", R"("\u00a0\u2028\u200b")"},
      {"\U000e0001", R"("\U000e0001")", R"("\U000e0001")"},
      {"0x11\x1b[2K", R"("0x11\x1b[2K")", R"("0x11\x1b[2K")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want);
    EXPECT_EQ(printableOrQuoted(c.in), c.shown) << c.want;
  }
}

TEST(LetterCase, LowersAndFoldsUnicode) {
  EXPECT_EQ(toLower("IMAGE Tools \u00c9\u0394"), "image tools \u00e9\u03b4");
  EXPECT_EQ(toLower("a\xffz"), "a\uFFFDz");
  // Long runs of ASCII, with the bytes next to the capital letters, around other text.
  const std::string ascii = "@AZ[`az{0 MIXED Case-Text_~\x7f";
  const std::string lowered = "@az[`az{0 mixed case-text_~\x7f";
  EXPECT_EQ(toLower(ascii + ascii + "\u00c9" + ascii + "\xff" + ascii + ascii),
            lowered + lowered + "\u00e9" + lowered + "\uFFFD" + lowered + lowered);
  std::string out = "KEEP";
  appendLower(out, ascii + ascii);
  EXPECT_EQ(out, "KEEP" + lowered + lowered);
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
