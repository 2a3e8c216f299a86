// URL references (RFC 3986): resolving one against a base, comparing origins, and
// escaping a path segment. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <boost/url/url_view_base.hpp>

#include "quarnel/base/error.h"

namespace quarnel {

// Parses a URI reference, refusing the few texts that the URL parser accepts and RFC
// 3986 does not (after an authority, a path must begin with "/"). Error: "invalid
// URL reference". The view refers to `text`.
[[nodiscard]] Result<boost::urls::url_view> parseReference(std::string_view text);

// RFC 3986 section 5.2: the target of ref against the absolute URL base, dot segments
// removed, every part kept in its escaped form. Error: "invalid URL reference".
[[nodiscard]] Result<boost::urls::url> resolveReference(const boost::urls::url_view_base& base,
                                                        const boost::urls::url_view_base& ref);

// Equal schemes and equal hosts (port included, as written), both without regard to
// letter case. https://h and https://h:443 are different origins.
[[nodiscard]] bool sameOrigin(const boost::urls::url_view_base& a,
                              const boost::urls::url_view_base& b);

// Escapes one path segment: ASCII letters, digits and - . _ ~ $ & + : = @ stay, every
// other byte becomes "%" and two upper-case hexadecimal digits. A segment that is
// "." or ".." alone is written "%2E" or "%2E%2E", so that it stays one segment.
[[nodiscard]] std::string escapePathSegment(std::string_view segment);

}  // namespace quarnel
