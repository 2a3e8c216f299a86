// Text helpers shared by every part of the system: UTF-8 decoding, Unicode white
// space trimming, letter case, and the double-quoted literal form of messages.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quarnel {

// Thread safety: every function here is pure.

// U+FFFD, which stands in for each byte that is not part of valid UTF-8.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `size` to the
// bytes it used; an invalid or truncated sequence (overlong forms and surrogates
// included) yields kReplacementChar with size 1 and sets `valid` to false.
// Precondition: i < s.size().
[[nodiscard]] char32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& size, bool& valid);
// Appends the UTF-8 encoding of c (one to four bytes). Precondition: c is at most
// U+10FFFF and not a surrogate; nothing checks it.
void appendUtf8(std::string& out, char32_t c);

// The Unicode White_Space property.
[[nodiscard]] bool isWhiteSpace(char32_t c);
// Removes every White_Space character from both ends; invalid UTF-8 stops the
// trimming. The result views the same characters as s.
[[nodiscard]] std::string_view trimSpace(std::string_view s);
// True when s is empty or only White_Space.
[[nodiscard]] inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// Unicode simple lower-case mapping, character by character; each invalid byte
// becomes U+FFFD.
[[nodiscard]] std::string toLower(std::string_view s);
// toLower(s) appended to `out`.
void appendLower(std::string& out, std::string_view s);
// Equality without regard to letter case (Unicode simple case folding), character by
// character; each invalid byte reads as U+FFFD.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);

// The %q form: a double-quoted literal in which a double quote, a backslash and each
// non-printable character are escaped (\n, \t, \xNN, \uNNNN, \UNNNNNNNN).
[[nodiscard]] std::string quote(std::string_view s);
// A text from outside as shown to a person: unchanged when every character is
// printable valid UTF-8, else the quote form, so that control or bidirectional
// characters cannot redraw the line it stands in. The empty text stays empty.
[[nodiscard]] std::string printableOrQuoted(std::string_view s);

// The words with one space between each two; empty for no words.
[[nodiscard]] std::string joinWords(std::span<const std::string> words);

// Replaces each byte of invalid UTF-8 with U+FFFD.
[[nodiscard]] std::string toValidUtf8(std::string_view s);
// Appends s with each byte of invalid UTF-8 replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view s);

// The one-letter escapes that C and JSON share: \b \f \n \r \t.
// The letter for control character c, or 0 when c has none.
[[nodiscard]] char shortEscapeLetter(char32_t c);

}  // namespace quarnel
