// The Unicode character data that text.cc needs, from tables generated into
// unicode_tables.inc (see gen/unicode_tables_gen.cc), so that no Unicode library is
// loaded for it.
#pragma once

namespace quarnel::unicode {

// The simple lower-case mapping of c (c itself when it has none).
[[nodiscard]] char32_t lowerCase(char32_t c);

// The simple case folding used to compare without regard to letter case: the lower
// case of the upper case of c.
[[nodiscard]] char32_t foldCase(char32_t c);

// True for control, format, unassigned, private-use and surrogate code points and for
// line, paragraph and space separators: the characters that quote() writes escaped.
[[nodiscard]] bool isEscapedInQuote(char32_t c);

}  // namespace quarnel::unicode
