/*
 * Keeps an amount as the text it was given in, plus the offset where its canonical digits begin.
 * Comparison works on those digits directly, while sums and differences go through AtomicInteger
 * and come back through of, so their texts are canonical.
 */
#include "quarnel/sdk/amount.h"

#include <algorithm>

#include "quarnel/base/text.h"

namespace quarnel {

Result<AtomicAmount> AtomicAmount::parse(std::string_view text) {
  std::size_t at = 0;
  const bool minus = !text.empty() && text.front() == '-';
  if (!text.empty() && (minus || text.front() == '+')) at = 1;
  const std::string_view digits = text.substr(at);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("invalid amount " + quote(text));
  }
  // Skips leading zeros but leaves at least one digit. For "0070" the first other digit is at 2,
  // leaving "70"; for "000" find gives npos and the cap of 2 leaves "0".
  at += std::min(digits.find_first_not_of('0'), digits.size() - 1);
  // A minus sign is accepted on zero alone: "-000" passes, "-1" does not.
  if (minus && text.substr(at) != "0") return fail("invalid amount " + quote(text));
  return AtomicAmount(std::string(text), at);
}

AtomicAmount AtomicAmount::of(const AtomicInteger& value) { return AtomicAmount(value.str(), 0); }

AtomicInteger AtomicAmount::value() const {
  return AtomicInteger(std::string(digits()));  // no leading zero, so read as decimal
}

AtomicAmount operator+(const AtomicAmount& a, const AtomicAmount& b) {
  return AtomicAmount::of(a.value() + b.value());
}

AtomicAmount AtomicAmount::minusOrZero(const AtomicAmount& other) const {
  // Comparing first keeps the subtraction below from going under zero.
  if (*this <= other) return AtomicAmount();
  return of(value() - other.value());
}

std::strong_ordering operator<=>(const AtomicAmount& a, const AtomicAmount& b) {
  const std::string_view x = a.digits();
  const std::string_view y = b.digits();
  // Without leading zeros the longer number is the larger, so "9" comes before "10"; text order
  // decides only between equal lengths.
  if (const auto bySize = x.size() <=> y.size(); bySize != 0) return bySize;
  return x.compare(y) <=> 0;
}

}  // namespace quarnel
