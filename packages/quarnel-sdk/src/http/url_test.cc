/*
 * Runs the URL functions over fixed inputs and compares the exact text or verdict they give.
 * Resolution and origin comparison walk tables, and each failure message carries the row's input,
 * so the row can be found; segment escaping is checked by direct calls.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/url/parse.hpp>

#include "quarnel/base/text.h"

namespace quarnel {
namespace {

TEST(ResolveReference, FollowsTheExamplesOfRFC3986) {
  // The last segment, "d;p", is what a relative path replaces: "g" gives /b/c/g, while "?y" and
  // "#s" have no path and so keep it.
  const boost::urls::url base("http://a/b/c/d;p?q");
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"a%2Fb/../c%3F", "http://a/b/c/c%3F"},
  };
  for (const auto& [ref, want] : cases) {
    const auto parsed = boost::urls::parse_uri_reference(ref);
    // Stops the test here, because *parsed below needs a value.
    ASSERT_TRUE(parsed) << ref;
    auto got = resolveReference(base, *parsed);
    ASSERT_TRUE(got) << ref << ": " << got.error().text();
    // Compares the serialized text, so escapes must survive as written: in "a%2Fb/../c%3F" the
    // ".." removes "a%2Fb" as one segment and "%3F" stays escaped.
    EXPECT_EQ(got->buffer(), want) << quote(ref);
  }
}

TEST(SameOrigin, ComparesSchemeAndHostWithPortAsWritten) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // User information plays no part in an origin, so "u:p@h" equals "h".
  const Case cases[] = {
      {"https://h/x", "https://h/y?q", true},
      {"HTTPS://Host/x", "https://hOST", true},
      {"https://u:p@h/x", "https://h", true},
      {"https://h", "https://h:443", false},
      {"https://h:8443", "https://h:8443/z", true},
      {"http://h", "https://h", false},
      {"https://h", "https://h.example", false},
  };
  for (const auto& c : cases) {
    const boost::urls::url a(c.a), b(c.b);
    EXPECT_EQ(sameOrigin(a, b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(EscapePathSegment, KeepsOnlyTheSafeBytes) {
  EXPECT_EQ(escapePathSegment("a/b?c"), "a%2Fb%3Fc");
  EXPECT_EQ(escapePathSegment("AZaz09-._~$&+:=@"), "AZaz09-._~$&+:=@");
  EXPECT_EQ(escapePathSegment("a b#%;,\"'"), "a%20b%23%25%3B%2C%22%27");
  // Dot segments would be removed when the URL is resolved (found by fuzzing).
  EXPECT_EQ(escapePathSegment("."), "%2E");
  EXPECT_EQ(escapePathSegment(".."), "%2E%2E");
  // Three dots are an ordinary segment, which resolving does not remove, so nothing is escaped.
  EXPECT_EQ(escapePathSegment("..."), "...");
  // Escaping goes byte by byte: one two-byte UTF-8 character becomes two escapes, and 0x7F is
  // ASCII but not among the bytes that stay.
  EXPECT_EQ(escapePathSegment("\xC3\xA9\x7F"), "%C3%A9%7F");
}

}  // namespace
}  // namespace quarnel
