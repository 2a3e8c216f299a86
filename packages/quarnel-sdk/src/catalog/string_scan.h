// The scan of a JSON string's content for the product reader: where the string ends,
// and what the reader must do with its bytes (decode escapes, repair UTF-8, check
// escapes that the scan could not). Sixty-four bytes at a time, with SSE2 or, on
// processors that have it, AVX2; both give the same results as the byte-by-byte scan.
#pragma once
#include <string_view>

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
