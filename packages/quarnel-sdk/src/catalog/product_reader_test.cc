#include "catalog/product_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quarnel/testing/catalog_fixture.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

struct Direct {
  bool taken = false;
  std::vector<Product> products;
};

Direct readDirect(std::string_view body) {
  Direct d;
  d.taken = forEachProduct(body, [&d](Product&& p) { d.products.push_back(std::move(p)); });
  return d;
}

// The reader fed the body in the pieces that `split` gives it, each list's products
// gathered until the body says which stands.
template <class Split>
Direct readSplit(Split split) {
  std::vector<std::vector<Product>> lists;
  ProductListReader reader([&lists](Product&& p) { lists.back().push_back(std::move(p)); },
                           kAllProductFields, [&lists](std::size_t) { lists.emplace_back(); });
  split(reader);
  Direct d;
  d.taken = reader.finish();
  if (d.taken && reader.chosenList()) d.products = lists.at(*reader.chosenList());
  return d;
}

// In pieces of `size` bytes (the last may be shorter).
Direct readInPieces(std::string_view body, std::size_t size) {
  return readSplit([&](ProductListReader& reader) {
    for (std::size_t at = 0; at < body.size(); at += size) reader.write(body.substr(at, size));
  });
}

Direct readInTwo(std::string_view body, std::size_t cut) {
  return readSplit([&](ProductListReader& reader) {
    reader.write(body.substr(0, cut));
    reader.write(body.substr(cut));
  });
}

// However the body is split (every cut of a short body, pieces of several sizes for
// any body), the reader takes or leaves it as it does the whole, with the same products.
void expectSplitsReadAlike(std::string_view body, const Direct& whole) {
  const auto alike = [&whole](const Direct& got, const std::string& how) {
    EXPECT_EQ(got.taken, whole.taken) << how;
    if (got.taken && whole.taken) {
      EXPECT_EQ(got.products, whole.products) << how;
    }
  };
  for (const std::size_t size : {1, 2, 3, 7, 64, 4093}) {
    alike(readInPieces(body, size), "pieces of " + std::to_string(size));
  }
  if (body.size() > 512) return;
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    alike(readInTwo(body, cut), "cut at " + std::to_string(cut));
  }
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// String content with runs of one to eleven backslashes at every alignment: an odd run
// escapes a quote, an even one stands before a plain letter.
std::string backslashRuns() {
  std::string out;
  for (int shift = 0; shift < 5; ++shift) {
    for (int run = 1; run <= 11; ++run) {
      out += repeated("a", shift + run) + repeated("\\", run) + (run % 2 == 1 ? "\"" : "z");
    }
  }
  return out;
}

// A product with only the slug, payment modes, call paths and version of `p`.
Product slugModesAndPaths(const Product& p) {
  Product q;
  q.Slug = p.Slug;
  q.SupportedPaymentModes = p.SupportedPaymentModes;
  q.CallPaths = p.CallPaths;
  q.Version = p.Version;
  return q;
}

// Reading fewer members takes and refuses exactly the same bodies, and the members
// read are those of the full reading; a set narrowed to nothing after the first
// product leaves only the version of the later ones.
void expectNarrowReadsAlike(const std::string& body, const Direct& full) {
  const ProductFieldSet some = productFields({"slug", "supportedPaymentModes", "callPaths"});
  std::vector<Product> got;
  EXPECT_EQ(forEachProduct(body, [&](Product&& p) { got.push_back(std::move(p)); }, some),
            full.taken);
  // The reader narrowed by its sink: nothing more than the version once each list's
  // first product is in.
  ProductFieldSet shrinking = kAllProductFields;
  std::vector<std::vector<Product>> lists;
  ProductListReader reader(
      [&](Product&& p) {
        lists.back().push_back(std::move(p));
        shrinking = 0;
      },
      shrinking,
      [&](std::size_t) {
        lists.emplace_back();
        shrinking = kAllProductFields;
      });
  reader.write(body);
  EXPECT_EQ(reader.finish(), full.taken);
  std::vector<Product> later;
  if (full.taken && reader.chosenList()) later = lists.at(*reader.chosenList());
  if (!full.taken) return;
  ASSERT_EQ(got.size(), full.products.size());
  ASSERT_EQ(later.size(), full.products.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], slugModesAndPaths(full.products[i])) << i;
    Product versionOnly;
    versionOnly.Version = full.products[i].Version;
    EXPECT_EQ(later[i], i == 0 ? full.products[0] : versionOnly) << i;
  }
}

// The direct reader takes exactly the bodies that the whole document decoder takes,
// with the same products, and decodeProductList gives exactly the general decoder's
// result, its error text included.
void expectSameAsWholeDecoder(const std::string& body, bool valid) {
  SCOPED_TRACE(quote(body.substr(0, 200)));
  const Direct direct = readDirect(body);
  const auto whole = decodeProductListWhole(body);
  EXPECT_EQ(whole.has_value(), valid);
  EXPECT_EQ(direct.taken, whole.has_value());
  if (direct.taken) {
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(direct.products, *whole);
  }
  expectNarrowReadsAlike(body, direct);
  expectSplitsReadAlike(body, direct);
  const auto decoded = decodeProductList(body);
  ASSERT_EQ(decoded.has_value(), whole.has_value());
  if (decoded) {
    EXPECT_EQ(*decoded, *whole);
  } else {
    EXPECT_EQ(decoded.error().text(), whole.error().text());
  }
}

TEST(ProductReader, TakesPlainCataloguesAndDecodesThemAsTheWholeDocument) {
  const std::string cases[] = {
      testing::readTestdata("catalog/products.json"),
      testing::readTestdata("catalog/describe.json"),
      "{}",
      "null",
      " {\"products\": null} \n",
      "{\"products\": []}",
      "{\"products\": [null, {}, {\"slug\": null, \"version\": null, \"callPaths\": null}]}",
      // Other letter cases, and a KELVIN SIGN that folds to the k of tokenAddress.
      R"({"PRODUCTS": [{"ID": "a", "SLUG": "b", "Version": 2, "CallPaths": {"EXACT": "/x"},)"
      R"( "supportedpaymentmodes": ["exact", null], "to\u212Aenaddress": "0xT"}]})",
      // Unknown members of every kind, at every level.
      R"({"products": [{"x": {"a": [1, 2.5, {"b": null}], "c": true}, "slug": "s", "y": [[]],)"
      R"( "z": -1e-400, "w": false, "callPaths": {"other": {"k": 1}, "batch": "/b"}}],)"
      R"( "meta": {"n": 18446744073709551615, "m": -9223372036854775809}})",
      R"({"products": [{"supportedPaymentModes": [], "version": -0}]})",
      R"({"products": [{"version": 9223372036854775807}, {"version": -9223372036854775808}]})",
      R"({"products": [{"name": "\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\u0000"}]})",
      "{\"products\": [{\"name\": \"\xef\xbf\xbe \xf4\x8f\xbf\xbf\"}]}",
      "{\"products\": [{\"description\": \"" + backslashRuns() + "\", \"x\": \"" +
          backslashRuns() + "\\\\\", \"slug\": \"" + backslashRuns() + "\"}]}",
      // Long strings with escapes, which the parser hands over in parts.
      "{\"products\": [{\"description\": \"" + repeated("\\u00e9a\\n", 6000) + "\", \"" +
          repeated("\\u0078", 3000) + "\": 1, \"sl\\u0075g\": \"" + repeated("x", 70000) +
          "\"}]}",
  };
  for (const auto& body : cases) expectSameAsWholeDecoder(body, true);
}

// The reader fills one product after another in the same place: nothing of a product
// may remain in the next, which gives fewer members or none.
TEST(ProductReader, LeavesNothingOfAProductInTheNextOne) {
  std::string full = testing::readTestdata("catalog/products.json");
  const auto first = full.find('[');
  const auto last = full.rfind(']');
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  const std::string products = full.substr(first + 1, last - first - 1);
  const std::string body = "{\"products\": [" + products + ", {}, " + products +
                           R"(, {"version": 3, "callPaths": {"batch": "/b"}}, {"supportedPaymentModes": ["x"]}, {}]})";
  expectSameAsWholeDecoder(body, true);
  // A sink that only looks at each product, as a search does, and leaves it in place.
  std::vector<Product> copies;
  ProductListReader reader([&](Product&& p) { copies.push_back(std::as_const(p)); }, kAllProductFields);
  reader.write(body);
  ASSERT_TRUE(reader.finish());
  const auto whole = decodeProductListWhole(body);
  ASSERT_TRUE(whole);
  EXPECT_EQ(copies, *whole);
}

TEST(ProductReader, SettlesRepeatedMembersRepairedTextAndDepthAsTheWholeDocument) {
  const std::string cases[] = {
      // A member given twice, also in another letter case or as null: the later
      // value stands, in the place of the first.
      R"({"products": [{"slug": "a", "slug": "b"}]})",
      R"({"products": [{"Slug": "a", "slug": "b", "Slug": "c"}]})",
      R"({"products": [{"slug": "a", "slug": null}]})",
      R"({"products": [{"slug": "a", "Slug": null}]})",
      R"({"products": [{"callPaths": {"exact": "/a", "EXACT": "/b"}}]})",
      R"({"products": [{"callPaths": {"exact": "/a"}, "CallPaths": {"batch": "/b"}}]})",
      R"({"products": [{"callPaths": 5, "callPaths": {"exact": "/a"}}]})",
      R"({"products": [{"version": "x", "version": 3}, {"supportedPaymentModes": [1],)"
      R"( "supportedPaymentModes": ["exact"]}]})",
      // The product list given twice.
      R"({"products": [{"slug": "a"}], "products": []})",
      R"({"products": [{"slug": "a"}], "products": null})",
      R"({"products": [{"slug": "a"}], "Products": [{"slug": "b"}]})",
      R"({"products": [{"slug": "a"}], "Products": [{"slug": "b"}], "products": [{"slug": "c"}]})",
      R"({"Products": [{"slug": "a"}], "products": [{"slug": "b"}], "products": null})",
      R"({"products": [7], "products": [{"slug": "a"}]})",
      R"({"products": [{"version": 1.5}], "products": [{"slug": "a"}]})",
      R"({"products": 5, "products": [{"slug": "a"}]})",
      // Text that the general reader repairs.
      "{\"products\": [{\"name\": \"a\xff" "b\"}]}",
      "{\"products\": [{\"name\": \"\xe2\x82\", \"slug\": \"\xf0\x9f\x98\x80\xc0\xaf\xed\xa0\x80\"}]}",
      R"({"products": [{"name": "\ud800"}]})",
      R"({"products": [{"name": "\udc00\ud800x"}]})",
      R"({"products": [{"name": "\ud83d\ude00\ud83d"}], "x\ud800": 1})",
      // An invalid byte far into a string: in the block of the closing quote, in a block
      // of its own, and before an escape.
      "{\"products\": [{\"name\": \"0123456789abcdefghij\xff\", \"slug\": \"" +
          repeated("x", 40) + "\xff" + repeated("y", 40) + "\", \"description\": \"" +
          repeated("z", 20) + "\xc3\\n\"}]}",
      // Deep nesting, up to the general decoder's limit.
      R"({"products": [{"x": )" + repeated("[", 100) + repeated("]", 100) + "}]}",
      R"({"products": [{"x": )" + repeated("[", 9997) + repeated("]", 9997) + "}]}",
  };
  for (const auto& body : cases) expectSameAsWholeDecoder(body, true);
}

TEST(ProductReader, RefusesTheBodiesThatTheWholeDocumentDecoderRefuses) {
  const std::string cases[] = {
      R"({"products": [{"x": )" + repeated("[", 9998) + repeated("]", 9998) + "}]}",
      R"({"products": [{"slug": "a"}], "products": [7]})",
      R"({"products": [{"slug": "a"}], "Products": 5})",
      R"({"products": [{"version": 3, "version": "x"}]})",
      R"({"products": [], "x": -1e400})",
      R"({"products": [], "x": )" + repeated("9", 400) + "}",
      R"({"products": [{"name": "\u12"}]})",
      R"({"products": [{"name": "\x"}]})",
      R"({"products": [{"name": "0123456789abcdefghijklmn\x"}]})",
      R"({"products": [{"name": "0123456789abcdefghijklmn\u00e"}]})",
      "{\"products\": [{\"name\": \"0123456789abcdefghijklmn\x01\"}]}",
      "{\"products\": [{\"name\": \"" + backslashRuns() + "\\\\\\q\"}]}",
      "{\"products\": [{\"name\": \"" + backslashRuns() + "\\\x1f\"}]}",
      "{\"products\": [{\"name\": \"" + backslashRuns() + "\\\", \"slug\": \"a\"}]}",
      "{\"products\": [{\"name\": \"a\\",
      "{\"products\": [{\"version\": -}]}",
      "{\"products\": [{\"version\": 01}]}",
      "{\"products\": [nul]}",
      "{\"products\": [nullx]}",
      "{\"products\": [{\"slug\" \"a\"}]}",
      // Invalid bodies.
      R"({"products": [], "x": 1e400})",
      R"({"products": [{"version": "3"}]})",
      R"({"products": [{"version": 3.0}]})",
      R"({"products": [{"version": 9223372036854775808}]})",
      R"({"products": [{"slug": 5}]})",
      R"({"products": [{"supportedPaymentModes": [1]}]})",
      R"({"products": [{"callPaths": []}]})",
      R"({"products": [7]})",
      R"({"products": {}})",
      "[]",
      "\"x\"",
      "",
      "{\"products\": []} x",
      "{\"products\": []} \n\r\t x",
      "{\"products\": []}{}",
      "{\"products\": [{\"version\": 12",
      "{\"products\": [{\"name\": \"ab",
      "{\"products\": [],}",
      "\xef\xbb\xbf{}",
      "/* c */ {}",
      "{\"products\": [{\"name\": \"a\tb\"}]}",
  };
  for (const auto& body : cases) expectSameAsWholeDecoder(body, false);
}

// A product with every member, in the order and compact form that most catalogues
// use, so that the reader's quick path over such members reads it; escapes and text
// beyond ASCII in a few strings, and an unknown member at the end.
std::string compactProduct(const std::string& n) {
  return R"({"id":"p)" + n + R"(","productType":"api","slug":"s-)" + n +
         R"(","name":"N\u00e9 \"q\" )" + n + "\",\"description\":\"d \xc3\xa9\\n" + repeated("ab", 40) +
         R"(","method":"POST","providerType":"http","requestEncoding":"json",)"
         R"("requestSchema":"[{\"name\":\"a\"}]","requestTemplate":"","responseSchema":"{}",)"
         R"("paymentMode":"exact","supportedPaymentModes":["exact","batch"],"network":"eip155:8453",)"
         R"("tokenAddress":"0xT","priceUsdcAtomic":"1000","receiverWallet":"0xR","callPath":"/c",)"
         R"("callPaths":{"exact":"/e","batch":"/b","batchTopUp":"/t"},"version":)" + n +
         R"(,"tags":["x"]})";
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ProductReader, ReadsCompactMembersInTableOrderAsTheWholeDocument) {
  const std::string p = compactProduct("7");
  const auto body = [](const std::string& products) { return "{\"products\":[" + products + "]}"; };
  // Cut at every place: each token of the quick path, and the 32 bytes it compares a
  // key with, is cut by a piece boundary somewhere.
  const std::string one = body(p);
  const Direct whole = readDirect(one);
  ASSERT_TRUE(whole.taken);
  ASSERT_EQ(whole.products.size(), 1u);
  EXPECT_EQ(whole.products[0].Name, "N\u00e9 \"q\" 7");
  for (std::size_t cut = 0; cut <= one.size(); ++cut) {
    const Direct two = readInTwo(one, cut);
    EXPECT_TRUE(two.taken) << cut;
    EXPECT_EQ(two.products, whole.products) << cut;
  }
  // Whole, in pieces, and narrowed (see expectSameAsWholeDecoder).
  const std::string valid[] = {
      body(p),
      body(compactProduct("1") + "," + compactProduct("2") + ",{}," + compactProduct("3")),
      // Members that leave the usual shape somewhere: given twice, in another letter
      // case, with an escape in the key, a key that starts as a member's name, null,
      // whitespace, members out of order.
      body(replaced(p, R"("name":)", R"("slug":"again","name":)")),
      body(replaced(p, R"("slug":)", R"("Slug":)")),
      body(replaced(p, R"("slug":)", R"("sl\u0075g":)")),
      body(replaced(p, R"("slug":)", R"("slugs":"x","slug":)")),
      body(replaced(p, R"("slug":"s-7")", R"("slug":null)")),
      body(replaced(p, R"("slug":"s-7")", R"("slug" : "s-7" )")),
      body(replaced(p, R"("id":"p7",)", "") + "," + replaced(p, R"("method":"POST",)", "")),
      body(replaced(p, R"("version":7)", R"("version":-0)")),
      body(replaced(p, R"("version":7)", R"("version":9223372036854775807)")),
      body(replaced(p, R"("exact":"/e")", R"("exact":"/e","exact":"/f")")),
      body(replaced(p, R"("description":"d)", "\"description\":\"\xff\xfe")),
  };
  for (const auto& b : valid) expectSameAsWholeDecoder(b, true);
  const std::string invalid[] = {
      body(replaced(p, R"("slug":"s-7")", R"("slug":5)")),
      body(replaced(p, R"("version":7)", R"("version":"7")")),
      body(replaced(p, R"("version":7)", R"("version":7.5)")),
      body(replaced(p, R"("version":7)", R"("version":07)")),
      body(replaced(p, R"("version":7)", R"("version":-)")),
      body(replaced(p, R"("name":"N)", "\"name\":\"\x01")),
      body(replaced(p, R"("name":"N)", R"("name":"\q)")),
      body(replaced(p, R"("slug":"s-7")", R"("slug""s-7")")),
      body(replaced(p, R"("slug":"s-7",)", R"("slug":"s-7",,)")),
      body(replaced(p, R"("slug":"s-7",)", R"("slug":"s-7")")),
      "{\"products\":[" + p,
      "{\"products\":[" + p.substr(0, p.size() / 2),
  };
  for (const auto& b : invalid) expectSameAsWholeDecoder(b, false);
}

}  // namespace
}  // namespace quarnel
