// The checks a request passes before any of it is handed to libcurl: a method, a header
// field name or a field value that could end a header line early (and so forge another
// header or request) is refused.
#pragma once

#include "http/http.h"
#include "quarnel/base/error.h"

namespace quarnel {

// Succeeds when the method and every header field name are RFC 9110 tokens and no
// field value holds a control character other than horizontal tab. Errors: "invalid
// method M", "invalid header field name N", "invalid header field value for N" (each
// quoted), for the first offence. Pure; safe from any thread.
[[nodiscard]] Result<void> checkRequest(const HttpRequest& request);

}  // namespace quarnel
