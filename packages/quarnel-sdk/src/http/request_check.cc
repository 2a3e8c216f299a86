#include "http/request_check.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "quarnel/base/text.h"

namespace quarnel {
namespace {

// RFC 9110 token characters: header field names and methods.
bool isToken(std::string_view s) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || kSymbols.find(c) != std::string_view::npos;
  });
}

// A field value may hold any byte but the control characters (horizontal tab aside),
// so that no value can end a header line early.
bool isFieldValue(std::string_view s) {
  return std::ranges::none_of(s, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

Result<void> checkRequest(const HttpRequest& request) {
  if (!isToken(request.method)) return fail("invalid method " + quote(request.method));
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isToken(name)) return fail("invalid header field name " + quote(name));
    if (!isFieldValue(value)) return fail("invalid header field value for " + quote(name));
  }
  return {};
}

}  // namespace quarnel
