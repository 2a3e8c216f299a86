#include "catalog/string_scan.h"

#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace quarnel {
namespace {

// The bytes that may follow a backslash, other than 'u'.
constexpr auto kShortEscape = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("\"\\/bfnrt")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

constexpr auto kHexDigit = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("0123456789abcdefABCDEF")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isHex(char c) { return kHexDigit[static_cast<unsigned char>(c)]; }

// The end of the escape whose backslash is at p, when it lies whole before end and is
// valid; else null.
const char* escapeEnd(const char* p, const char* end) {
  if (end - p >= 2 && kShortEscape[static_cast<unsigned char>(p[1])]) return p + 2;
  if (end - p >= 6 && p[1] == 'u' && isHex(p[2]) && isHex(p[3]) && isHex(p[4]) && isHex(p[5])) {
    return p + 6;
  }
  return nullptr;
}

#if defined(__SSE2__)
// The bytes of a string among sixteen, one bit per byte.
struct Masks16 {
  unsigned quote;
  unsigned backslash;
  unsigned control;  // below 0x20
  unsigned high;     // above 0x7F
};

Masks16 masks16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const auto bits = [](__m128i x) { return static_cast<unsigned>(_mm_movemask_epi8(x)); };
  return {bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))), bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
          bits(_mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl)), bits(v)};
}

// The same for a block of 64.
struct BlockMasks {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t control = 0;
  std::uint64_t high = 0;
};

BlockMasks blockMasks(const char* p) {
  BlockMasks m;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const Masks16 part = masks16(p + 16 * k);
    const auto at = [k](unsigned bits) { return static_cast<std::uint64_t>(bits) << (16 * k); };
    m.quote |= at(part.quote);
    m.backslash |= at(part.backslash);
    m.control |= at(part.control);
    m.high |= at(part.high);
  }
  return m;
}

// The bytes that a backslash escapes, in a block whose backslashes are `backslash`: the
// byte after each run of backslashes of odd length. `carry` says that the block's first
// byte is escaped by the block before, and becomes whether the next block's is.
//
// Runs are told apart by adding their first bits: a carry ripples through a run and
// stops on the byte after it, whose position differs in parity from the run's start
// exactly when the run's length is odd.
std::uint64_t escapedBytes(std::uint64_t backslash, bool& carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  const std::uint64_t in = carry ? 1 : 0;
  const std::uint64_t b = backslash & ~in;  // an escaped backslash starts no escape
  const std::uint64_t starts = b & ~(b << 1);
  const std::uint64_t afterEvenStarts = (b + (starts & kEven)) & ~b;
  const std::uint64_t afterOddStarts = (b + (starts & ~kEven)) & ~b;
  carry = (std::countl_one(b) & 1) != 0;
  return (afterEvenStarts & ~kEven) | (afterOddStarts & kEven) | in;
}
#endif

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define QUARNEL_AVX2_STRING_SCAN 1
// blockMasks with two 32-byte loads.
[[gnu::target("avx2")]] BlockMasks blockMasksAvx2(const char* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i lastControl = _mm256_set1_epi8(0x1F);
  const auto join = [](int low, int high) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32;
  };
  BlockMasks m;
  m.quote = join(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, quote)),
                 _mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, quote)));
  m.backslash = join(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, backslash)),
                     _mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, backslash)));
  m.control = join(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(lo, lastControl), lastControl)),
                   _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(hi, lastControl), lastControl)));
  m.high = join(_mm256_movemask_epi8(lo), _mm256_movemask_epi8(hi));
  return m;
}
#endif

// Scans 64 bytes at a time while that many are left: the position of the closing quote,
// or of the last bytes, fewer than 64. An escape that the blocks end inside leaves
// `escaped` set, and is checked on the whole string (`special`), as are \u escapes.
// `Block` gives the masks of 64 bytes; none, and the bytes are left to the byte scan.
template <auto Block>
[[gnu::always_inline]] inline const char* scanBlocks(const char* p, const char* end, StringScan& s) {
#if defined(__SSE2__)
  // Most strings are short and plain (also where a piece cut them).
  if (const char* q = shortJsonStringEnd(p, end, s)) return q;
  bool carry = false;
  // What the blocks hold before the closing quote, gathered here and told to `s` once.
  std::uint64_t control = 0;
  std::uint64_t high = 0;
  std::uint64_t backslashes = 0;
  bool badEscape = false;
  const char* quote = nullptr;
  while (end - p >= 64) {
    const BlockMasks m = Block(p);
    std::uint64_t quotes = m.quote;
    std::uint64_t inside = 0;
    if (m.backslash == 0 && !carry) {  // no escape: every quote is one
      inside = quotes != 0 ? (quotes & (0 - quotes)) - 1 : ~std::uint64_t{0};
    } else {
      const std::uint64_t escaped = escapedBytes(m.backslash, carry);
      quotes &= ~escaped;
      // The bytes of the string in this block: those before its closing quote.
      inside = quotes != 0 ? (quotes & (0 - quotes)) - 1 : ~std::uint64_t{0};
      backslashes |= m.backslash & inside;
      // An escaped quote or backslash is always valid; the other escaped bytes are looked at.
      for (std::uint64_t e = escaped & inside & ~(m.quote | m.backslash); e != 0 && !badEscape; e &= e - 1) {
        badEscape = !kShortEscape[static_cast<unsigned char>(p[std::countr_zero(e)])];
      }
    }
    control |= m.control & inside;
    high |= m.high & inside;
    if (quotes != 0) {
      quote = p + std::countr_zero(quotes);
      break;
    }
    p += 64;
  }
  s.special = s.special || badEscape || control != 0;
  s.high = s.high || high != 0;
  s.escapes = s.escapes || backslashes != 0;
  if (quote != nullptr) return quote;
  if (carry) {
    s.escaped = true;
    s.special = true;
  }
#endif
  return p;
}

// scanJsonString with the block scan `Block`.
template <auto Block>
[[gnu::always_inline]] inline const char* scanString(const char* p, const char* end, StringScan& s) {
  for (;;) {
    if (s.escaped) {
      if (p == end) return end;
      s.escaped = false;
      ++p;
    }
    if constexpr (Block != nullptr) p = scanBlocks<Block>(p, end, s);
    if (s.escaped) continue;
    for (; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) s.high = true;
    }
    if (p == end) return end;
    if (*p == '"') return p;
    if (*p != '\\') {  // a control byte
      s.special = true;
      ++p;
      continue;
    }
    s.escapes = true;
    if (const char* e = escapeEnd(p, end)) {
      p = e;
      continue;
    }
    s.special = true;
    s.escaped = true;
    ++p;
  }
}

}  // namespace

bool validJsonEscapes(std::string_view content) {
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (c < 0x20) return false;
    if (c != '\\') continue;
    if (++i == content.size()) return false;
    const char e = content[i];
    if (e == 'u') {
      if (content.size() - i < 5) return false;
      for (std::size_t k = 1; k <= 4; ++k) {
        if (!isHex(content[i + k])) return false;
      }
      i += 4;
    } else if (!kShortEscape[static_cast<unsigned char>(e)]) {
      return false;
    }
  }
  return true;
}

namespace {

const char* scanBytes(const char* p, const char* end, StringScan& s) {
  return scanString<nullptr>(p, end, s);
}

#if defined(__SSE2__)
const char* scanSse2(const char* p, const char* end, StringScan& s) {
  return scanString<blockMasks>(p, end, s);
}
#endif

#if defined(QUARNEL_AVX2_STRING_SCAN)
[[gnu::target("avx2"), gnu::flatten]] const char* scanAvx2(const char* p, const char* end, StringScan& s) {
  return scanString<blockMasksAvx2>(p, end, s);
}

bool processorHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kAvx2 = processorHasAvx2();
#endif

}  // namespace

bool stringScanAvailable(StringScanWidth width) {
  switch (width) {
    case StringScanWidth::Bytes:
      return true;
    case StringScanWidth::Sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case StringScanWidth::Avx2:
#if defined(QUARNEL_AVX2_STRING_SCAN)
      return kAvx2;
#else
      return false;
#endif
  }
  return false;
}

const char* scanJsonStringWith(StringScanWidth width, const char* p, const char* end, StringScan& s) {
  switch (width) {
#if defined(QUARNEL_AVX2_STRING_SCAN)
    case StringScanWidth::Avx2:
      return scanAvx2(p, end, s);
#endif
#if defined(__SSE2__)
    case StringScanWidth::Sse2:
      return scanSse2(p, end, s);
#endif
    default:
      return scanBytes(p, end, s);
  }
}

const char* scanJsonString(const char* p, const char* end, StringScan& s) {
#if defined(QUARNEL_AVX2_STRING_SCAN)
  if (kAvx2) return scanAvx2(p, end, s);
#endif
#if defined(__SSE2__)
  return scanSse2(p, end, s);
#else
  return scanBytes(p, end, s);
#endif
}

}  // namespace quarnel
