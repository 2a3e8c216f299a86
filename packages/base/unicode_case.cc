/*
 * Looks characters up by binary search, case mappings by exact code point and escaped characters
 * by range, so the tables must stay sorted.
 */
#include "unicode_case.h"

#include <algorithm>
#include <span>

namespace quarnel::unicode {
namespace {

struct CaseMapping {
  char32_t from, to;
};
struct CodeRange {
  char32_t first, last;
};

#include "unicode_tables.inc"

char32_t mapped(std::span<const CaseMapping> table, char32_t c) {
  const auto it = std::ranges::lower_bound(table, c, {}, &CaseMapping::from);
  return it != table.end() && it->from == c ? it->to : c;
}

}  // namespace

char32_t lowerCase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return mapped(kLowerCase, c);
}

char32_t foldCase(char32_t c) { return mapped(kFoldCase, c); }

bool isEscapedInQuote(char32_t c) {
  const auto it = std::ranges::upper_bound(kEscaped, c, {}, &CodeRange::first);
  // The candidate is the last range that starts at or before c; there is none when c precedes the
  // first range.
  return it != std::begin(kEscaped) && c <= std::prev(it)->last;
}

}  // namespace quarnel::unicode
