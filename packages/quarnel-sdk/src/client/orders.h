// Reading an order: GET /v1/orders/{id} and the decoding of its body.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "client/client_state.h"
#include "quarnel/base/context.h"

namespace quarnel {

// Client::GetOrder: the id is trimmed and escaped as one path segment. Errors:
// "orderId is required" (nothing sent), getJSON's.
[[nodiscard]] Result<std::optional<boost::json::object>> getOrder(const ClientState& client,
                                                                  const Context& ctx,
                                                                  std::string_view orderID);

// The body of GET /v1/orders/{id}: JSON null (no order) or one object, its numbers
// turned into doubles. Errors: parseJson's, "an order must be a JSON object".
[[nodiscard]] Result<std::optional<boost::json::object>> decodeOrder(std::string_view body);

// Turns every number in the value into a double, the library's form of numbers in
// generic JSON values.
void useDoubleNumbers(boost::json::value& value);

}  // namespace quarnel
