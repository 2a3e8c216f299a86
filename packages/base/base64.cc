/*
 * Encodes bytes as padded base64 text and decodes such text back, both through tables built at
 * compile time from one alphabet string. Encoding takes three bytes at a time through a table of
 * character pairs, then pads the tail. Decoding settles length and padding first, gathers six bits
 * per character, and stops with an error at the first character outside the alphabet.
 */
#include "quarnel/base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace quarnel {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit group as its two output characters, so that three input bytes take two
// look-ups instead of four.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return pairs;
}();

constexpr std::int8_t kInvalid = -1;
constexpr auto kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

std::uint32_t byteAt(const unsigned char* p, std::size_t i) { return p[i]; }

std::size_t encodeInto(const unsigned char* in, std::size_t n, char* out) {
  char* const start = out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // For "foo", w is 0x666F6F: the upper 12 bits, 0x666, give indices 25 and 38, so "Zm", and the
    // lower 12 give "9v".
    const std::uint32_t w = byteAt(in, i) << 16 | byteAt(in, i + 1) << 8 | byteAt(in, i + 2);
    std::memcpy(out, kPairs[w >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[w & 0xFFF].data(), 2);
    out += 4;
  }
  if (const std::size_t rest = n - i; rest > 0) {
    const std::uint32_t w = byteAt(in, i) << 16 | (rest == 2 ? byteAt(in, i + 1) << 8 : 0);
    *out++ = kAlphabet[w >> 18];
    *out++ = kAlphabet[(w >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(w >> 6) & 63] : '=';
    *out++ = '=';
  }
  return static_cast<std::size_t>(out - start);
}

std::unexpected<Error> badCharacter(std::size_t at) {
  return fail("invalid base64 text: unexpected character at byte " + std::to_string(at));
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // The callback's return value becomes the string's length, so it must not exceed the size
  // requested here.
  out.resize_and_overwrite(base64EncodedSize(bytes.size()), [&](char* buf, std::size_t) {
    return encodeInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), buf);
  });
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 text: length is not a multiple of 4");
  std::size_t padding = 0;
  // The length is a non-zero multiple of 4 here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // An "=" left among the significant characters is refused by the table: "Z===" counts two as
  // padding and fails at byte 1.
  const std::size_t significant = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < significant; ++i) {
    const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return badCharacter(i);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
    }
  }
  // The last quantum: two characters carry one byte, three carry two.
  if (padding == 2) {
    // Two characters leave 12 bits, of which the low 4 are dropped: "Zg" gives 1632, and 1632 >> 4
    // is 102, "f".
    out.push_back(static_cast<char>(acc >> 4));
  } else if (padding == 1) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace quarnel
