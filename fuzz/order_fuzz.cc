// An order body from the marketplace (GET /v1/orders/{id}) as both programs print it:
// whatever the body, decodeOrder gives nothing, an error, or an object that the
// generic writer prints in the designed form (members sorted by key, numbers as
// doubles) in both layouts, and that parses back to the same object.
#include <cstddef>
#include <cstdint>

#include "client/orders.h"
#include "fuzz_support.h"
#include "quarnel/json/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  using namespace quarnel::fuzz;
  const std::string_view body = asText(data, size);
  auto order = decodeOrder(body);
  if (!order || !*order) return 0;
  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Indented}) {
    JsonWriter writer(layout);
    writer.generic(**order);
    auto printed = writer.finish();
    require(printed.has_value(), "an order cannot be printed", body);
    requireDesignedForm(*printed, layout, true);
    auto again = parseJson(*printed);
    require(again.has_value() && again->is_object(), "a printed order does not parse", *printed);
    require(sameAsDoubles(boost::json::value(**order), *again),
            "a printed order parses to another value", *printed);
  }
  return 0;
}
