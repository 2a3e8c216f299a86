/*
 * Splits JSON text into tokens, one for each next() call, and decodes a finished string token into
 * UTF-8 on request. Scanning is a state machine without recursion: expect_ says what the grammar
 * allows at pos_, and stack_ remembers which brackets are open, so nesting costs one byte a level.
 * The scan helpers start with pos_ on a token's first byte and leave it just past the last, with
 * token_ viewing the input instead of a copy. When a syntax check fails, pos_ rests on the byte to
 * blame, and unexpected() builds the message from it. appendJsonString works only on tokens that
 * scanString has accepted, because it counts on complete escapes.
 */
#include "json_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "quarnel/base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarnel {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit. scanString rejects the escape on that, so hex4 below sees
// digits only.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that a short escape stands for, by the letter after the backslash; 0 for
// none ('u' is read apart).
constexpr auto kUnescaped = [] {
  std::array<char, 256> table{};
  for (const auto& [letter, byte] : {std::pair{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'},
                                    {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}}) {
    table[static_cast<unsigned char>(letter)] = byte;
  }
  return table;
}();

// Bytes inside a string that need a closer look: the quote, the backslash, controls
// and bytes above 0x7F.
constexpr auto kSpecialInString = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 256; ++c) special[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return special;
}();

}  // namespace

void JsonScanner::skipSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

Error JsonScanner::unexpected() const {
  if (pos_ >= text_.size()) return Error("unexpected end of JSON input");
  // The offset counts from 0: in "[1,]" the bracket after the comma is reported at byte 3.
  return Error("invalid character " + quote(text_.substr(pos_, 1)) + " at byte " +
               std::to_string(pos_) + " of JSON input");
}

Result<JsonToken> JsonScanner::next() {
  skipSpace();
  for (;;) {
    switch (expect_) {
      // The top-level value is complete, so "1 2" fails here at the 2.
      case Expect::Nothing:
        if (pos_ < text_.size()) return fail(unexpected());
        return JsonToken::End;
      case Expect::Value:
        return value();
      // Set only by '[', which lets "[]" through while "[1,]" still fails: after a comma the state
      // is plain Value.
      case Expect::ValueOrEnd:
        if (pos_ < text_.size() && text_[pos_] == ']') return close(JsonToken::EndArray);
        return value();
      case Expect::KeyOrEnd:
        if (pos_ < text_.size() && text_[pos_] == '}') return close(JsonToken::EndObject);
        [[fallthrough]];
      case Expect::Key: {
        if (pos_ >= text_.size() || text_[pos_] != '"') return fail(unexpected());
        QUARNEL_TRY(scanString());
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != ':') return fail(unexpected());
        ++pos_;
        expect_ = Expect::Value;
        return JsonToken::Key;
      }
      case Expect::CommaOrEnd: {
        if (pos_ >= text_.size()) return fail(unexpected());
        const char c = text_[pos_];
        // CommaOrEnd is set only while a container is open, so back() has an element to read.
        const bool inObject = stack_.back() == '{';
        if (c == (inObject ? '}' : ']')) {
          return close(inObject ? JsonToken::EndObject : JsonToken::EndArray);
        }
        if (c != ',') return fail(unexpected());
        // A comma is no token of its own; the loop goes round again and returns the key or value
        // that follows it.
        ++pos_;
        skipSpace();
        expect_ = inObject ? Expect::Key : Expect::Value;
        break;  // read the element after the comma
      }
    }
  }
}

Result<JsonToken> JsonScanner::value() {
  if (pos_ >= text_.size()) return fail(unexpected());
  const char c = text_[pos_];
  // Preset for the quote case, which then only has to scan; the other scalars overwrite it.
  Result<JsonToken> token = JsonToken::String;
  switch (c) {
    case '{':
      return open(JsonToken::BeginObject, '{', Expect::KeyOrEnd);
    case '[':
      return open(JsonToken::BeginArray, '[', Expect::ValueOrEnd);
    case '"':
      QUARNEL_TRY(scanString());
      break;
    case 't':
      token = scanLiteral("true", JsonToken::True);
      break;
    case 'f':
      token = scanLiteral("false", JsonToken::False);
      break;
    case 'n':
      token = scanLiteral("null", JsonToken::Null);
      break;
    default:
      if (c != '-' && !isDigit(c)) return fail(unexpected());
      QUARNEL_TRY(scanNumber());
      token = JsonToken::Number;
  }
  // Reached by scalars only. Brackets return earlier, since open() and close() set expect_
  // themselves.
  if (token) expect_ = stack_.empty() ? Expect::Nothing : Expect::CommaOrEnd;
  return token;
}

Result<JsonToken> JsonScanner::open(JsonToken token, char bracket, Expect then) {
  // Tested before the push, so exactly kMaxJsonDepth open containers are accepted and one more is
  // refused.
  if (stack_.size() >= kMaxJsonDepth) {
    return fail("JSON input nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  stack_.push_back(bracket);
  ++pos_;
  expect_ = then;
  return token;
}

JsonToken JsonScanner::close(JsonToken token) {
  // next() has already matched the bracket against the innermost container, so the pop needs no
  // check.
  stack_.pop_back();
  ++pos_;
  expect_ = stack_.empty() ? Expect::Nothing : Expect::CommaOrEnd;
  return token;
}

Result<JsonToken> JsonScanner::scanLiteral(std::string_view word, JsonToken token) {
  // substr() clamps at the end of the text, so a cut-off "tru" merely compares unequal. The loop
  // then walks to the end and reports the end of input, whereas "trux" reports the x.
  if (text_.substr(pos_, word.size()) != word) {
    // Point at the first byte that differs.
    while (!word.empty() && pos_ < text_.size() && text_[pos_] == word.front()) {
      ++pos_;
      word.remove_prefix(1);
    }
    return fail(unexpected());
  }
  token_ = text_.substr(pos_, word.size());
  pos_ += word.size();
  return token;
}

Result<void> JsonScanner::scanString() {
  const std::size_t begin = pos_++;
  bool plain = true;
  for (;;) {
    while (pos_ < text_.size() && !kSpecialInString[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ >= text_.size()) return fail(unexpected());
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    if (c < 0x20) return fail(unexpected());
    // UTF-8 is not validated while scanning; malformed bytes pass here and are replaced when the
    // token is decoded or copied out.
    if (c >= 0x80) {
      plain = false;
      ++pos_;
      continue;
    }
    plain = false;
    ++pos_;
    if (pos_ >= text_.size()) return fail(unexpected());
    const char e = text_[pos_];
    if (e == 'u') {
      // Moves before each look, from the 'u' to the fourth digit, so that the step after the
      // branches passes the last byte of long and short escapes alike.
      for (int k = 0; k < 4; ++k) {
        ++pos_;
        if (pos_ >= text_.size() || hexValue(text_[pos_]) < 0) return fail(unexpected());
      }
    } else if (kUnescaped[static_cast<unsigned char>(e)] == 0) {
      return fail(unexpected());
    }
    ++pos_;
  }
  ++pos_;
  token_ = text_.substr(begin, pos_ - begin);
  plain_ = plain;
  return {};
}

Result<void> JsonScanner::scanNumber() {
  const std::size_t begin = pos_;
  const auto digits = [&] {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    return pos_ > start;
  };
  if (text_[pos_] == '-') ++pos_;
  // A leading zero ends the integer part. In "01" the token is "0", and the following next() fails
  // at the 1.
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return fail(unexpected());
  }
  integer_ = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    integer_ = false;
    if (!digits()) return fail(unexpected());
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    integer_ = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return fail(unexpected());
  }
  token_ = text_.substr(begin, pos_ - begin);
  return {};
}

namespace {


// Decodes from the start of s, into out, the plain ASCII and the short escapes (all of
// which are no longer decoded than written): how many bytes of s it read and of out it
// wrote. It stops at a \u escape, a byte above 0x7F or the end. `out` has room for
// s.size() bytes.
std::pair<std::size_t, std::size_t> decodeShortEscapes(std::string_view s, char* out) {
  std::size_t i = 0, w = 0;
  while (i < s.size()) {
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    while (s.size() - i >= 16) {  // sixteen bytes at a time, copied before they are looked at
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // Stores all sixteen bytes even if only some count. This stays in bounds because w never
      // exceeds i, and at least sixteen bytes of s remain.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), v);
      // movemask collects the top bit of each byte. Backslashes compare to 0xFF and bytes above
      // 0x7F have that bit already, so a single OR catches both.
      const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), v)));
      if (stops != 0) {
        // The lowest set bit is the first stop: with a backslash at byte 5, run is 5, and the
        // bytes stored after it are overwritten later or cut off.
        const auto run = static_cast<std::size_t>(std::countr_zero(stops));
        i += run;
        w += run;
        break;
      }
      i += 16;
      w += 16;
    }
#endif
    while (i < s.size() && s[i] != '\\' && static_cast<unsigned char>(s[i]) < 0x80) out[w++] = s[i++];
    // Reading s[i + 1] is in range because an accepted token never ends its content in a lone
    // backslash.
    if (i == s.size() || s[i] != '\\' || s[i + 1] == 'u') break;
    out[w++] = kUnescaped[static_cast<unsigned char>(s[i + 1])];
    i += 2;
  }
  return {i, w};
}

}  // namespace

void appendJsonString(std::string& out, std::string_view token) {
  const std::string_view s = token.substr(1, token.size() - 2);
  const auto hex4 = [&](std::size_t from) {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<char32_t>(hexValue(s[from + k]));
    return v;
  };
  for (std::size_t i = 0; i < s.size();) {
    // ASCII and short escapes, written straight into the string's storage.
    const std::string_view rest = s.substr(i);
    const std::size_t at = out.size();
    // Asks for the most that could be needed, then returns the length really used, which trims the
    // string without zero-filling the room first.
    out.resize_and_overwrite(at + rest.size(), [&](char* data, std::size_t) {
      const auto [read, written] = decodeShortEscapes(rest, data + at);
      i += read;
      return at + written;
    });
    if (i == s.size()) break;
    if (s[i] != '\\') {  // text above 0x7F, up to the next escape, checked as UTF-8
      // A backslash byte never occurs inside a multi-byte UTF-8 sequence, so cutting there cannot
      // split a character.
      const std::size_t end = std::min(s.find('\\', i), s.size());
      appendValidUtf8(out, s.substr(i, end - i));
      i = end;
      continue;
    }
    i += 2;  // a \u escape
    char32_t cp = hex4(i);
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
      const char32_t low = hex4(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the second escape is no low
        // surrogate, i stays in front of it and it is decoded by itself in the next round.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacementChar;
    appendUtf8(out, cp);
  }
}

}  // namespace quarnel
