// Text helpers shared by every part of the system: UTF-8 decoding, Unicode white
// space trimming, letter case, and the double-quoted literal form of messages.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quarnel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `size` to the
// bytes it used; an invalid or truncated sequence (overlong forms and surrogates
// included) yields kReplacementChar with size 1 and sets `valid` to false.
char32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& size, bool& valid);
void appendUtf8(std::string& out, char32_t c);

// The Unicode White_Space property.
[[nodiscard]] bool isWhiteSpace(char32_t c);
// Removes every White_Space character from both ends.
[[nodiscard]] std::string_view trimSpace(std::string_view s);
[[nodiscard]] inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// Unicode simple lower-case mapping, character by character; each invalid byte
// becomes U+FFFD.
[[nodiscard]] std::string toLower(std::string_view s);
// Equality without regard to letter case (Unicode simple case folding).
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

}  // namespace quarnel
