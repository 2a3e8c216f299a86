// Base64 with the standard alphabet of RFC 4648 section 4 ("+" and "/"), always padded
// with "=" to a multiple of four characters and written on one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quarnel/base/error.h"

namespace quarnel {

// Thread safety: every function here is pure.

// The length of the encoding of n bytes: 4 * ceil(n / 3).
[[nodiscard]] constexpr std::size_t base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Encodes bytes as padded standard base64; the result has base64EncodedSize(bytes.size())
// characters and is empty for no bytes.
[[nodiscard]] std::string base64Encode(std::string_view bytes);

// Decodes padded standard base64 strictly: the length must be a multiple of four, "="
// may appear only as the last one or two characters, and any other character outside
// the alphabet (white space and line ends included) is an error. The unused low bits of
// the last character before the padding are not checked. Errors: "invalid base64 text:
// length is not a multiple of 4"; "invalid base64 text: unexpected character at byte N",
// N the offset of the first bad character counted from 0.
[[nodiscard]] Result<std::string> base64Decode(std::string_view text);

}  // namespace quarnel
