// Environment defaults of the programs' options.
#pragma once

#include <string>
#include <string_view>

namespace quarnel {

// The variable's value with white space trimmed from both ends, or `fallback`
// unchanged when that leaves nothing (unset, empty or only white space). White space
// is the Unicode White_Space property (trimSpace of text.h).
// Thread safety: reads the environment with getenv, so it must not run while another
// thread changes the environment (setenv, putenv, unsetenv).
[[nodiscard]] std::string envOr(const char* name, std::string_view fallback);

}  // namespace quarnel
