/*
 * Checks the generated tables, and the text functions that rest on them, against GLib over the
 * whole code point range. Both tests walk the code points, report each mismatch by its U+ number
 * and stop after ten, so that a broken table does not flood the log.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "quarnel/base/text.h"
#include "unicode_case.h"

namespace quarnel {
namespace {

bool glibEscapes(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// The generated tables give GLib's answer for every code point.
TEST(UnicodeTables, MatchGLibForEveryCodePoint) {
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
    const auto lower = static_cast<char32_t>(g_unichar_tolower(c));
    // Going through the upper case joins forms that lower case alone keeps apart: final sigma
    // U+03C2 becomes U+03A3 and then U+03C3.
    const auto fold = static_cast<char32_t>(g_unichar_tolower(g_unichar_toupper(c)));
    const bool ok = unicode::lowerCase(c) == lower && unicode::foldCase(c) == fold &&
                    unicode::isEscapedInQuote(c) == glibEscapes(c);
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The text functions built on them, over every Unicode scalar value.
TEST(UnicodeTables, TextFunctionsAgreeWithGLib) {
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
    // Surrogates are not scalar values and have no valid UTF-8 form to test with.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    appendUtf8(s, c);
    std::string lowered;
    appendUtf8(lowered, static_cast<char32_t>(g_unichar_tolower(c)));
    std::string upper;
    appendUtf8(upper, static_cast<char32_t>(g_unichar_toupper(c)));
    // The plain space is a space separator, so glibEscapes reports it, but quote leaves it as it
    // is.
    const bool printable = c == ' ' || !glibEscapes(c);
    const bool ok = toLower(s) == lowered && equalFold(s, upper) &&
                    (quote(s) == "\"" + s + "\"") == (printable && c != '"' && c != '\\');
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace quarnel
