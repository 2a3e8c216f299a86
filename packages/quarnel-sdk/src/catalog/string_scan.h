// The scan of a JSON string's content for the product reader: where the string ends,
// and what the reader must do with its bytes (decode escapes, repair UTF-8, check
// escapes that the scan could not). Sixty-four bytes at a time, with SSE2 or, on
// processors that have it, AVX2; both give the same results as the byte-by-byte scan.
#pragma once
#include <bit>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarnel {

// What the scan of a string has seen so far; it may end in one piece and go on in the next.
struct StringScan {
  bool escaped = false;  // the last byte was a backslash whose escape is not yet read
  bool escapes = false;  // a backslash: the value needs decoding
  bool special = false;  // an escape not checked during the scan, or a control byte
  bool high = false;     // a byte above 0x7F: the UTF-8 may need repair
};

// Scans the content of a string from p (after its opening quote, or where an earlier
// piece left `s`): the position of its closing quote, or end when the string goes on
// past the piece. An escape that lies whole in the piece is checked here; one that the
// piece cuts, or one the block scan passed over, sets `special`, and the string is
// then checked whole by validJsonEscapes.
[[nodiscard]] const char* scanJsonString(const char* p, const char* end, StringScan& s);

// The closing quote of a short plain string whose content starts at p: a quote among
// the next sixteen bytes with no backslash or control byte before it. Null when there
// is none, or fewer than sixteen bytes are left: scanJsonString then scans the string.
// Sets `high` for a byte above 0x7F before the quote. Most strings of a catalogue are
// such, and this check is made where the string starts, without a call.
[[nodiscard]] inline const char* shortJsonStringEnd(const char* p, const char* end, StringScan& s) {
#if defined(__SSE2__)
  if (end - p < 16) return nullptr;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const auto quote = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  if (quote == 0) return nullptr;
  const auto stop = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                     _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl))));
  const unsigned inside = (quote & (0 - quote)) - 1;
  if ((stop & inside) != 0) return nullptr;
  if ((static_cast<unsigned>(_mm_movemask_epi8(v)) & inside) != 0) s.high = true;
  return p + std::countr_zero(quote);
#else
  (void)p;
  (void)end;
  (void)s;
  return nullptr;
#endif
}

// The escapes and control bytes of a string's content (quotes excluded) as RFC 8259
// allows them.
[[nodiscard]] bool validJsonEscapes(std::string_view content);

// The ways to scan, for tests: each that the processor can run gives the same results.
enum class StringScanWidth { Bytes, Sse2, Avx2 };
[[nodiscard]] bool stringScanAvailable(StringScanWidth width);
// scanJsonString with the given width, which must be available.
[[nodiscard]] const char* scanJsonStringWith(StringScanWidth width, const char* p, const char* end,
                                             StringScan& s);

}  // namespace quarnel
