// The payment journal as quarnel payments list shows it: the --since durations and
// the sums.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/base/error.h"
#include "quarnel/journal/journal.h"

namespace quarnel::cli {

// A duration of quarnel/duration.h ("90m", "24h", "7d"; at most a century). Error:
// "invalid --since duration %q; use a whole number followed by s, m, h or d, such as
// 90m, 24h or 7d".
[[nodiscard]] Result<std::chrono::seconds> parseSince(std::string_view text);

// One sum per asset and network, in order of first appearance.
struct SpendTotal {
  std::string Asset;
  std::string Network;
  std::string AmountAtomic;
};
// Settled: paid. Unresolved: sent or failed after the paid request went out, so the
// payment may have been made (refused attempts paid nothing and are not counted).
// Unreadable: the counted attempts whose amount does not read (journal::amountOf's
// error), which no sum holds: the sums are then not the whole spending.
struct SpendSummary {
  std::vector<SpendTotal> Settled;
  std::vector<SpendTotal> Unresolved;
  std::vector<std::string> Unreadable;
};
[[nodiscard]] SpendSummary summarize(const std::vector<journal::Entry>& attempts);

}  // namespace quarnel::cli
