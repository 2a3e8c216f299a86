// A JSON-RPC 2.0 client over the library's HTTP client: one POST per call, plain JSON.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "http/http.h"
#include "quarnel/base/context.h"
#include "quarnel/base/error.h"

namespace quarnel {

class JsonRpcClient {
 public:
  // `url` is used as given; only RedactRpcURL's form of it ever appears in an error.
  JsonRpcClient(HttpClient http, std::string url);

  // The "result" of `method` with `params`. Errors, each beginning with the method's
  // name and ": ": the exchange failed (its cause: a connection error, a time-out),
  // "HTTP %d", "the answer is not JSON", "the answer is not a JSON-RPC response",
  // "error %d: %s" (the endpoint's own, its message shortened).
  [[nodiscard]] Result<boost::json::value> call(const Context& ctx, std::string_view method,
                                                boost::json::array params) const;

 private:
  HttpClient http_;
  std::string url_;
};

}  // namespace quarnel
