// Checks a paid call's request object against the product's parameters before the
// service runs and before anything is charged.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "catalog.h"
#include "quarnel/base/error.h"

namespace quarnel::demo {

// The body must be a JSON object. Every required parameter must be present and not
// null. A file parameter must be an object {"name", "contentType", "base64"} of texts
// whose base64 decodes (standard alphabet, padded), within maxBytes and of an accepted
// content type; a text parameter must be a text within maxLength code points and, when
// the parameter lists options, one of them. Keys that no parameter names pass through.
[[nodiscard]] Result<void> validateInput(const DemoProduct& product,
                                         const boost::json::value& body);

// `accept` is a comma-separated list; an entry matches the same type, or ends in "/*"
// and matches every type that begins with what comes before the "*". A blank list
// accepts everything.
[[nodiscard]] bool acceptsContentType(std::string_view accept, std::string_view contentType);

}  // namespace quarnel::demo
