/*
 * Fetches one order by its id and turns the answer into a JSON object or nothing. getOrder checks
 * the id and gives getJSON a callback, which runs decodeOrder on the body. decodeOrder tells null
 * from an object and passes the object through useDoubleNumbers before handing it out.
 */
#include "client/orders.h"

#include <utility>

#include "client/api.h"
#include "http/url.h"
#include "quarnel/base/text.h"
#include "quarnel/json/decode.h"

namespace quarnel {

Result<std::optional<boost::json::object>> getOrder(const ClientState& client, const Context& ctx,
                                                    std::string_view orderID) {
  const std::string_view id = trimSpace(orderID);
  if (id.empty()) return fail("orderId is required");

  std::optional<boost::json::object> order;
  auto got = getJSON(client, ctx, "/v1/orders/" + escapePathSegment(id),
                     [&order](std::string_view body) -> Result<void> {
                       QUARNEL_TRY(order, decodeOrder(body));
                       return {};
                     });
  // This check must come before the return: after a failed request order is still empty, which the
  // caller would read as "no such order".
  QUARNEL_TRY(got);
  return order;
}

Result<std::optional<boost::json::object>> decodeOrder(std::string_view body) {
  QUARNEL_TRY(boost::json::value value, parseJson(body));
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return fail("an order must be a JSON object");
  useDoubleNumbers(value);
  return std::move(value.get_object());
}

void useDoubleNumbers(boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      // Doubles hold integers exactly up to 2^53; beyond that they are rounded, so
      // 9007199254740993 becomes 9007199254740992.
      value = static_cast<double>(value.get_int64());
      break;
    case boost::json::kind::uint64:
      value = static_cast<double>(value.get_uint64());
      break;
    case boost::json::kind::array:
      for (auto& item : value.get_array()) useDoubleNumbers(item);
      break;
    case boost::json::kind::object:
      for (auto& member : value.get_object()) useDoubleNumbers(member.value());
      break;
    default:
      break;
  }
}

}  // namespace quarnel
