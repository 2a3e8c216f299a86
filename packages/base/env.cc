/*
 * Turns getenv's null for an unset variable into an empty view, so unset and blank values both
 * give the fallback.
 */
#include "quarnel/base/env.h"

#include <cstdlib>

#include "quarnel/base/text.h"

namespace quarnel {

std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  const std::string_view trimmed = value == nullptr ? std::string_view() : trimSpace(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace quarnel
