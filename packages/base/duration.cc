/*
 * Splits off the last byte of the text as the unit and reads everything before it as decimal
 * digits. The form is checked before the size, so a malformed text is refused as malformed however
 * long it is.
 */
#include "quarnel/base/duration.h"

#include <algorithm>
#include <cstdint>

namespace quarnel {

Result<std::chrono::seconds> parseDuration(std::string_view text) {
  const auto wrong = [] {
    return fail("want a positive number with a unit s, m, h or d (e.g. 90m, 24h, 7d)");
  };
  if (text.size() < 2) return wrong();
  const std::string_view digits = text.substr(0, text.size() - 1);
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return wrong();
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return wrong();
  }
  // Digit by digit, stopping as soon as the count passes the limit: no overflow.
  const std::int64_t maxCount = kMaxDuration.count() / unit;
  std::int64_t count = 0;
  for (const char c : digits) {
    count = count * 10 + (c - '0');
    // In days the limit is 3153600000 / 86400 = 36500, so 36501d stops here, before the
    // multiplication below.
    if (count > maxCount) return fail("window longer than a century");
  }
  if (count == 0) return wrong();
  return std::chrono::seconds(count * unit);
}

}  // namespace quarnel
