#include "catalog/string_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quarnel {
namespace {

// What a whole scan tells the reader about a string.
struct Outcome {
  std::ptrdiff_t close = -1;  // the closing quote's offset, or -1 when none
  bool escapes = false;
  bool high = false;
  bool valid = false;  // the content's escapes and control bytes are allowed

  // The flags tell how to read a valid string; an invalid one is only refused.
  bool operator==(const Outcome& o) const {
    return close == o.close && valid == o.valid && (!valid || (escapes == o.escapes && high == o.high));
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{close " << o.close << ", escapes " << o.escapes << ", high " << o.high << ", valid "
             << o.valid << "}";
}

// Scans `text` (a string's content and what follows it) in pieces of `piece` bytes, as
// the reader does when a body arrives in pieces.
Outcome scan(StringScanWidth width, const std::string& text, std::size_t piece) {
  StringScan s;
  const char* begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end;) {
    const char* pieceEnd = std::min(end, p + piece);
    // Each piece is copied, so that no scan can read past its end unnoticed by ASan.
    const std::string copy(p, pieceEnd);
    const char* q = scanJsonStringWith(width, copy.data(), copy.data() + copy.size(), s);
    if (q != copy.data() + copy.size()) {
      const std::ptrdiff_t close = (p - begin) + (q - copy.data());
      const std::string_view content(begin, static_cast<std::size_t>(close));
      return {close, s.escapes, s.high, !s.special || validJsonEscapes(content)};
    }
    p = pieceEnd;
  }
  return {-1, s.escapes, s.high, false};
}

TEST(StringScan, EveryWidthReadsStringsAsTheByteScan) {
  // Bytes that matter to the scan, and plain ones.
  const std::string alphabet = "aaaaaaaaaaaaaaaa\"\\\\\\/unbt0F9\x01\x1f\xc3\xa9 ";
  std::mt19937 random(14);
  std::vector<std::string> texts = {"", "plain\"", "\\\"\"", "\\\\\"", "\\u00e9\"", "\\u00g9\"", "\\x\"",
                                    std::string(200, 'a') + "\"", std::string(63, '\\') + "\"x\""};
  for (int i = 0; i < 3000; ++i) {
    std::string text(random() % 160, 'a');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    texts.push_back(text + "\"tail");
  }
  for (const StringScanWidth width : {StringScanWidth::Sse2, StringScanWidth::Avx2}) {
    if (!stringScanAvailable(width)) continue;
    for (const std::string& text : texts) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{100000}}) {
        ASSERT_EQ(scan(width, text, piece), scan(StringScanWidth::Bytes, text, piece))
            << "width " << static_cast<int>(width) << ", pieces of " << piece << ", text \"" << text << "\"";
      }
    }
  }
}

TEST(StringScan, TheShortStringCheckAgreesWithTheByteScanWhereItAnswers) {
  const std::string alphabet = "aaaa\"\\\x01\xc3";
  std::mt19937 random(15);
  int answered = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text(random() % 24, 'a');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    text += std::string(16, '"');  // at least sixteen bytes, and a quote
    const std::string copy = text;
    StringScan s;
    const char* q = shortJsonStringEnd(copy.data(), copy.data() + copy.size(), s);
    if (q == nullptr) continue;
    ++answered;
    const Outcome bytes = scan(StringScanWidth::Bytes, text, text.size());
    EXPECT_EQ(q - copy.data(), bytes.close) << text;
    EXPECT_TRUE(bytes.valid && !bytes.escapes) << text;
    EXPECT_EQ(s.high, bytes.high) << text;
  }
  EXPECT_GT(answered, 0);
}

TEST(StringScan, TheByteScanJudgesEscapesAndControlBytes) {
  struct Case {
    std::string text;
    Outcome outcome;
  };
  const Case cases[] = {
      {"abc\"", {3, false, false, true}},
      {"a\\\"b\"", {4, true, false, true}},
      {"\\\\\"", {2, true, false, true}},
      {"\\u00E9\"", {6, true, false, true}},
      {"\\u00G9\"", {6, true, false, false}},
      {"\\q\"", {2, true, false, false}},
      {"tab\there\"", {8, false, false, false}},
      {"caf\xc3\xa9\"", {5, false, true, true}},
      {"no end", {-1, false, false, false}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      EXPECT_EQ(scan(StringScanWidth::Bytes, c.text, piece), c.outcome) << c.text << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace quarnel
