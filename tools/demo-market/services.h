// The services that the demo marketplace sells. Each takes a request object that has
// passed validateInput and answers with a JSON value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quarnel/base/error.h"

namespace quarnel::demo {

// True for the slugs that have a service: "text-stats", "file-checksum", "echo-json".
[[nodiscard]] bool hasService(std::string_view slug);

// Runs the service of `slug`. An error is a fault of the request (answered with 400).
[[nodiscard]] Result<boost::json::value> runService(std::string_view slug,
                                                    const boost::json::object& input);

struct TextCounts {
  std::int64_t words = 0;  // maximal runs of characters without the White_Space property
  std::int64_t lines = 0;  // line feeds, plus one for a last line without one
  std::int64_t chars = 0;  // Unicode code points; each invalid UTF-8 byte counts as one
};
[[nodiscard]] TextCounts countText(std::string_view text);

// SHA-256 (FIPS 180-4) as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256Hex(std::string_view bytes);

}  // namespace quarnel::demo
