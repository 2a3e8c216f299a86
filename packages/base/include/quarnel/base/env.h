// Environment defaults of the programs' options.
#pragma once

#include <string>
#include <string_view>

namespace quarnel {

// The variable's value with white space trimmed from both ends, or `fallback`
// unchanged when that leaves nothing (unset, empty or only white space).
[[nodiscard]] std::string envOr(const char* name, std::string_view fallback);

}  // namespace quarnel
