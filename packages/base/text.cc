/*
 * Decodes, trims, folds, quotes and repairs UTF-8 text, with decodeUtf8 at the centre: the other
 * functions walk a text by byte offset and advance by the size it reports. An invalid byte reports
 * size 1, so these walks keep moving and resume at the very next byte. Runs of ASCII bypass the
 * decoder in appendLower and appendValidUtf8. Case mapping and the test for characters to escape
 * come from the unicode namespace.
 */
#include "quarnel/base/text.h"

#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "unicode_case.h"

namespace quarnel {

char32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& size, bool& valid) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  // Stays 1 until the whole sequence has been accepted, so each failing return moves the caller on
  // by a single byte.
  size = 1;
  valid = true;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  // C0 and C1 could start only overlong forms, and bytes above F4 only code points past U+10FFFF,
  // so none of them starts a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    valid = false;
    return kReplacementChar;
  }
  // Must come before the loop, which would otherwise read continuation bytes past the end.
  if (i + n > s.size()) {
    valid = false;
    return kReplacementChar;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      valid = false;
      return kReplacementChar;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below its minimum of 0x800,
  // and ED A0 80 to the surrogate 0xD800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    valid = false;
    return kReplacementChar;
  }
  size = n;
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t size;
    bool valid;
    const char32_t c = decodeUtf8(s, begin, size, valid);
    if (!valid || !isWhiteSpace(c)) break;
    begin += size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t size;
    bool valid;
    const char32_t c = decodeUtf8(s, start, size, valid);
    // The sequence must end exactly at the current end. In the bytes 61 E3 80 80 80 the step back
    // reaches E3, whose character covers three bytes and leaves a stray 80, so nothing is trimmed.
    if (!valid || start + size != end || !isWhiteSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  appendLower(out, s);
  return out;
}

namespace {

// Lowers the ASCII bytes at the start of in[0, n) into out: how many there were.
std::size_t lowerAsciiPrefix(const char* in, std::size_t n, char* out) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i beforeA = _mm_set1_epi8('A' - 1);
  const __m128i afterZ = _mm_set1_epi8('Z' + 1);
  const __m128i caseBit = _mm_set1_epi8(0x20);
  for (; n - k >= 16; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    // Such bytes are negative in the signed comparisons below. The block is left unwritten, and
    // the byte loop lowers the ASCII in front of the first one.
    if (_mm_movemask_epi8(v) != 0) break;  // a byte above 0x7F
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmplt_epi8(v, afterZ));
    // The mask is all ones only for A to Z, so 0x41 becomes 0x61 and other bytes keep their value.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_or_si128(v, _mm_and_si128(upper, caseBit)));
  }
#endif
  // Handles a tail shorter than 16 bytes, a block given up above, and the whole input where SSE2
  // is absent.
  for (; k < n; ++k) {
    const auto b = static_cast<unsigned char>(in[k]);
    if (b >= 0x80) break;
    out[k] = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
  }
  return k;
}

}  // namespace

void appendLower(std::string& out, std::string_view s) {
  // Only an estimate: an invalid byte grows to three when it becomes U+FFFD.
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size();) {
    // A run of ASCII is lowered straight into the string's storage.
    // (g++ 12's libstdc++ may pass the operation more than the size asked for when
    // it grows the string, so the position comes from before the call.)
    const std::size_t at = out.size();
    // The returned length cuts off the unused space; with no ASCII at this position it is the old
    // length, and the string is unchanged.
    out.resize_and_overwrite(at + (s.size() - i), [&](char* data, std::size_t) {
      const std::size_t run = lowerAsciiPrefix(s.data() + i, s.size() - i, data + at);
      i += run;
      return at + run;
    });
    if (i == s.size()) break;
    std::size_t size;
    bool valid;
    const char32_t c = decodeUtf8(s, i, size, valid);
    appendUtf8(out, valid ? unicode::lowerCase(c) : kReplacementChar);
    i += size;
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t sa, sb;
    bool va, vb;
    const char32_t ca = decodeUtf8(a, i, sa, va);
    const char32_t cb = decodeUtf8(b, j, sb, vb);
    // Two different invalid bytes compare equal, since both read as U+FFFD.
    if (ca != cb && unicode::foldCase(ca) != unicode::foldCase(cb)) return false;
    // The offsets advance separately because characters that fold alike can differ in length, such
    // as k with one byte and the Kelvin sign U+212A with three.
    i += sa;
    j += sb;
  }
  return i == a.size() && j == b.size();
}

namespace {
bool isPrintable(char32_t c) {
  return c == ' ' || !unicode::isEscapedInQuote(c);
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts at the highest digit and keeps leading zeros: 7 in two digits uses shifts 4 and 0 and
  // gives 07.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size;
    bool valid;
    const char32_t c = decodeUtf8(s, i, size, valid);
    if (!valid) {
      out += "\\x";
      // Writes the byte itself rather than U+FFFD, so the literal still shows what the input held.
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintable(c)) {
      out.append(s.substr(i, size));
    } else {
      // The letters a and v are added here because JSON lacks them and shortEscapeLetter holds
      // only the shared ones.
      const char letter = c == '\a' ? 'a' : c == '\v' ? 'v' : shortEscapeLetter(c);
      if (letter != 0) {
        out += '\\';
        out += letter;
      } else if (c < ' ' || c == 0x7F) {
        out += "\\x";
        appendHex(out, c, 2);
      } else if (c < 0x10000) {
        out += "\\u";
        appendHex(out, c, 4);
      } else {
        out += "\\U";
        appendHex(out, c, 8);
      }
    }
    i += size;
  }
  out += '"';
  return out;
}

std::string printableOrQuoted(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size;
    bool valid;
    const char32_t c = decodeUtf8(s, i, size, valid);
    // One such character sends the whole text to quote, which starts again from the first byte.
    if (!valid || !isPrintable(c)) return quote(s);
    i += size;
  }
  return std::string(s);
}

std::string joinWords(std::span<const std::string> words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

void appendValidUtf8(std::string& out, std::string_view s) {
  std::size_t start = 0;  // first byte not yet copied
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t size;
    bool valid;
    (void)decodeUtf8(s, i, size, valid);
    if (!valid) {
      // Valid text is copied in whole runs: for 61 62 FF 63 this appends 61 62, then U+FFFD, and
      // the last append below adds 63.
      out.append(s, start, i - start);
      appendUtf8(out, kReplacementChar);
      start = i + size;
    }
    i += size;
  }
  // After a bad last byte, start equals the size, which append allows and treats as nothing to
  // add.
  out.append(s, start, s.size() - start);
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendValidUtf8(out, s);
  return out;
}

namespace {
constexpr std::pair<char, char> kShortEscapes[] = {
    {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
}  // namespace

char shortEscapeLetter(char32_t c) {
  for (const auto& [control, letter] : kShortEscapes) {
    if (c == static_cast<char32_t>(control)) return letter;
  }
  // NUL has no entry either, so quote writes it with two hex digits.
  return 0;
}

}  // namespace quarnel
