// The product list body, a differential target: the streaming reader (forEachProduct,
// used by decodeProductList) against the whole-document decoder. For every input both
// succeed with the same products or both fail with the same error, and whenever the
// streaming reader vouches for a body its products are the whole decoder's. Every
// product read is written (as a product and as a summary row) in the designed form
// and decodes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog.h"
#include "fuzz_support.h"
#include "product_reader.h"
#include "quarnel/json_decode.h"
#include "quarnel/types.h"

namespace quarnel::fuzz {
namespace {

void checkProductsRoundTrip(const std::vector<Product>& products) {
  JsonWriter writer(JsonLayout::Compact);
  writer.beginObject().key("products").beginArray();
  for (const Product& product : products) writeJson(writer, product);
  writer.endArray().endObject();
  auto printed = writer.finish();
  require(printed.has_value(), "decoded products cannot be written");
  requireDesignedForm(*printed, JsonLayout::Compact, false);
  auto again = decodeProductListWhole(*printed);
  require(again.has_value() && *again == products, "written products decode to others", *printed);

  for (const Product& product : products) {
    auto row = encodeJson(summaryFromProduct(product), JsonLayout::Indented);
    require(row.has_value(), "a summary row cannot be written");
    requireDesignedForm(*row, JsonLayout::Indented, false);
  }
}

}  // namespace
}  // namespace quarnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  using namespace quarnel::fuzz;
  const std::string_view body = asText(data, size);

  auto whole = decodeProductListWhole(body);
  auto list = decodeProductList(body);
  require(list.has_value() == whole.has_value(), "the two decoders disagree on success", body);
  if (whole) {
    require(*list == *whole, "the two decoders read different products", body);
  } else {
    require(list.error().text() == whole.error().text(), "the two decoders fail differently",
            list.error().text() + " / " + whole.error().text());
  }

  std::vector<Product> streamed;
  if (forEachProduct(body, [&streamed](Product&& p) { streamed.push_back(std::move(p)); })) {
    require(whole.has_value(), "the streaming reader vouches for a body the decoder refuses", body);
    require(streamed == *whole, "the streaming reader reads different products", body);
  }
  if (whole) checkProductsRoundTrip(*whole);
  return 0;
}
