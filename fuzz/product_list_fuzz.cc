// The product list body, a differential target: the streaming reader (forEachProduct,
// used by decodeProductList) against the whole-document decoder. For every input both
// succeed with the same products or both fail with the same error, and the streaming
// reader takes exactly the bodies that the whole decoder takes, with its products,
// also when it is given the body in pieces split where the input's bytes say, and a
// reader that carries only a summary's members reads the same products with the other
// members empty. Every product read is written (as a product and as a summary row) in
// the designed form and decodes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "fuzz_support.h"
#include "catalog/product_reader.h"
#include "quarnel/json/decode.h"
#include "quarnel/sdk/types.h"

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

// The body in pieces whose sizes (1 to maxPiece bytes) follow from its own bytes and
// `salt`, so that the fuzzer explores the splits as it explores the text; the reader
// carries `wanted`.
bool readInPieces(std::string_view body, const ProductFieldSet& wanted, std::uint32_t salt,
                  std::size_t maxPiece, std::vector<Product>& products) {
  std::vector<std::vector<Product>> lists;
  ProductListReader reader([&lists](Product&& p) { lists.back().push_back(std::move(p)); },
                           wanted, [&lists](std::size_t) { lists.emplace_back(); });
  std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(body.size() * salt);
  for (std::size_t at = 0; at < body.size();) {
    state = (state ^ static_cast<unsigned char>(body[at])) * 16777619u;
    const std::size_t size = 1 + (state >> 8) % maxPiece;
    reader.write(body.substr(at, size));
    at += size;
  }
  if (!reader.finish()) return false;
  if (const auto chosen = reader.chosenList()) products = std::move(lists.at(*chosen));
  return true;
}

// The members of a search's summary, as a reader carries them for SearchServices.
const ProductFieldSet kSummary =
    productFields({"id", "slug", "name", "description", "productType", "requestEncoding",
                   "supportedPaymentModes", "network", "tokenAddress", "priceUsdcAtomic"});

// A product as a reader that carries kSummary hands it over: the other members empty.
Product summaryMembers(const Product& p) {
  Product out;
  out.ID = p.ID;
  out.Slug = p.Slug;
  out.Name = p.Name;
  out.Description = p.Description;
  out.ProductType = p.ProductType;
  out.RequestEncoding = p.RequestEncoding;
  out.SupportedPaymentModes = p.SupportedPaymentModes;
  out.Network = p.Network;
  out.TokenAddress = p.TokenAddress;
  out.PriceUSDCAtomic = p.PriceUSDCAtomic;
  out.Version = p.Version;
  return out;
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
  const bool taken =
      forEachProduct(body, [&streamed](Product&& p) { streamed.push_back(std::move(p)); });
  require(taken == whole.has_value(), "the streaming reader and the decoder disagree on a body",
          body);
  if (taken) require(streamed == *whole, "the streaming reader reads different products", body);
  std::vector<Product> pieces;
  const bool piecesTaken = readInPieces(body, kAllProductFields, 1, 256, pieces);
  require(piecesTaken == taken,
          "the reader in pieces takes a body the whole reader does not, or the reverse", body);
  if (piecesTaken) require(pieces == *whole, "the reader in pieces reads different products", body);
  std::vector<Product> summaries;
  const bool summariesTaken = readInPieces(body, kSummary, 7, 97, summaries);
  require(summariesTaken == taken,
          "the reader of summaries takes a body the whole reader does not, or the reverse", body);
  if (summariesTaken) {
    require(summaries.size() == whole->size(), "the reader of summaries reads other products", body);
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      require(summaries[i] == summaryMembers((*whole)[i]),
              "the reader of summaries carries other members", body);
    }
  }
  if (whole) checkProductsRoundTrip(*whole);
  return 0;
}
