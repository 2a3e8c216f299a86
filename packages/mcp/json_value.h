// The generic form of JSON values that the server validates and sends, and the
// compact text it writes them in.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace quarnel::mcp {

// A copy of `v` in generic form: the members of every object in ascending byte order
// of their names, and every number that has no fraction and fits a signed 64-bit
// integer held as that integer. JSON Schema counts any number without a fraction as
// an "integer", so 3.0 and an unsigned 3 must both pass that type.
[[nodiscard]] boost::json::value genericValue(const boost::json::value& v);

// Compact JSON text (no white space). Members stay in their stored order; numbers
// take their shortest round-trip form ("1.5", "1e+21"); a non-finite number, which
// JSON cannot express, is written as null; invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string compactJson(const boost::json::value& v);

}  // namespace quarnel::mcp
