// Durations as people write them on a command line: a whole number and one unit,
// such as "90m", "24h" or "7d". Used for rolling windows over the payment journal.
#pragma once

#include <chrono>
#include <string_view>

#include "quarnel/base/error.h"

namespace quarnel {

// The longest duration accepted: a century of 365-day years, which reaches back before any record a
// program of this system can have made, and keeps now() - duration representable in
// std::chrono::system_clock (whose nanoseconds span about 292 years either way).
inline constexpr std::chrono::seconds kMaxDuration = std::chrono::hours(24) * 36500;

// Reads a positive whole number of ASCII digits followed by one unit, s, m, h or d,
// with nothing around it (callers trim when they allow spaces). Errors: "want a
// positive number with a unit s, m, h or d (e.g. 90m, 24h, 7d)"; "window longer than a
// century" beyond kMaxDuration.
// Thread safety: a pure function.
[[nodiscard]] Result<std::chrono::seconds> parseDuration(std::string_view text);

}  // namespace quarnel
