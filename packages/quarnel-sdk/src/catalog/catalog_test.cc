/*
 * Tests the catalogue operations against local HTTP servers that answer GET /v1/products with a
 * fixture file or with a body written in the test. The reference parser and the call path chooser
 * are called directly, while searching, listing, describing and quoting go through a Client. The
 * lookup beneath them, product(), takes a ClientState built from the same options. Servers and
 * clients are local to a test, and the catalogue must be in place before the first operation,
 * since operations fetch the list again. Most tests are tables of cases that compare whole error
 * texts, so rewording a message breaks them.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/testing/catalog_fixture.h"
#include "quarnel/testing/local_server.h"
#include "quarnel/json/writer.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;
using testing::readTestdata;
using testing::serveCatalog;

// The options behind both clientFor and stateFor, so that a Client and a bare ClientState for the
// same server behave alike.
ClientOptions optionsFor(const std::string& baseURL) {
  ClientOptions options;
  options.BaseURL = baseURL;
  options.TimeLimit = 30s;
  // Catalogue operations need no payment, so the signer fails: an operation that asked for one
  // would surface this text in place of its expected result.
  options.Signer = [](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
    return fail("no signer in catalogue tests");
  };
  return options;
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and do not compile in a
// function that returns a Client.
Client clientFor(const std::string& baseURL) {
  auto client = NewClient(optionsFor(baseURL));
  EXPECT_TRUE(client) << client.error().text();
  return *client;
}

// What a client of the server is made of, for the lookup beneath the Client.
ClientState stateFor(const std::string& baseURL) {
  // The dereferenced state is returned by value, so the caller holds its own ClientState and does
  // not depend on the pointer, which ends with this statement.
  return *newClientState(optionsFor(baseURL)).value();
}

// A server that answers GET /v1/products with a fixture file, and a client for it.
struct Marketplace {
  // Members are initialized in the order of declaration, not of this list, so server must stay
  // declared above client: the client's initializer already reads the server's address. The
  // fixture is served in the body, before a test can make its first request. Destruction runs the
  // other way, so the client goes before the server it talks to.
  explicit Marketplace(std::string_view fixture) : client(clientFor(server.baseURL())) {
    serveCatalog(server, readTestdata(fixture));
  }
  LocalServer server;
  Client client;
};

// Keeps the order of the results, so comparing the IDs checks ranking and duplicates as well as
// membership.
std::vector<std::string> idsOf(const std::vector<ServiceSummary>& found) {
  std::vector<std::string> ids;
  for (const ServiceSummary& s : found) ids.push_back(s.ID);
  return ids;
}

// Gives a success a text of its own, so that a call that should have failed shows up as a readable
// mismatch against the expected message.
template <class T>
std::string textOf(const Result<T>& result) {
  return result ? std::string("<no error>") : result.error().text();
}

TEST(ParseServiceRef, ReadsKeyAndPositiveVersion) {
  struct Case {
    std::string ref;
    ParsedServiceRef want;
  };
  // White space, Unicode spaces included, is trimmed around the whole reference and on both sides
  // of the "@", but kept inside a key. The split is at the last "@", so "a@b@2" is key "a@b" at
  // version 2. A plus sign and leading zeros are accepted in the version, and 9223372036854775807
  // is the largest signed 64-bit value. Without an "@" the version is 0 and the flag says none was
  // given.
  const Case cases[] = {
      {"glimmet-safety-scan", {"glimmet-safety-scan", 0, false}},
      {"  glimmet-safety-scan @ 3  ", {"glimmet-safety-scan", 3, true}},
      {"\u3000slug\u00a0@\t+3\n", {"slug", 3, true}},
      {"slug@03", {"slug", 3, true}},
      {"a@b@2", {"a@b", 2, true}},
      {"prod_1@9223372036854775807", {"prod_1", 9223372036854775807, true}},
      {"Slug With Spaces", {"Slug With Spaces", 0, false}},
  };
  for (const auto& c : cases) {
    auto got = parseServiceRef(c.ref);
    ASSERT_TRUE(got) << quote(c.ref) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << quote(c.ref);
  }
}

TEST(ParseServiceRef, RefusesBlankReferencesAndBadVersions) {
  const std::string required = "serviceRef is required";
  const std::string malformed = "serviceRef must use slug@positiveVersion";
  // A reference blank as a whole is "required", while one with an "@" but a blank key, such as
  // "@3", is "malformed". The version must be ASCII decimal digits worth at least 1, so "-0" and
  // the Arabic digit fail, as does 9223372036854775808, one past the signed 64-bit range. "a@b"
  // fails because the text after its last "@" is no number: a slug that holds an "@" can be named
  // only together with a version.
  const std::pair<std::string, std::string> cases[] = {
      {"", required},
      {" \t\n\u2003", required},
      {"slug@0", malformed},
      {"slug@-1", malformed},
      {"slug@-0", malformed},
      {"slug@3.0", malformed},
      {"slug@three", malformed},
      {"slug@", malformed},
      {"slug@  ", malformed},
      {"slug@+", malformed},
      {"slug@1 2", malformed},
      {"slug@0x3", malformed},
      {"slug@\u0663", malformed},  // ARABIC-INDIC DIGIT THREE
      {"slug@9223372036854775808", malformed},
      {"@3", malformed},
      {" \u00a0@3", malformed},
      {"a@b", malformed},
  };
  for (const auto& [ref, want] : cases) {
    EXPECT_EQ(textOf(parseServiceRef(ref)), want) << quote(ref);
  }
}

TEST(ExactCallPath, TakesTheFirstPathThatIsNotBlank) {
  struct Case {
    std::string exact, callPath, id, want;
  };
  // Blankness is judged on the trimmed text, but the chosen path is returned untrimmed, as "
  // /exact " shows. When both paths are blank the path is built from the ID, which is inserted
  // without escaping: "a b/c" keeps its space and slash.
  const Case cases[] = {
      {"/exact", "/single", "p", "/exact"},
      {" /exact ", "/single", "p", " /exact "},
      {" \t ", "/single", "p", "/single"},
      {"", "\u00a0/single", "p", "\u00a0/single"},
      {"  ", "", "prod_9", "/v1/products/prod_9/call"},
      {"", "\u2028", "a b/c", "/v1/products/a b/c/call"},
  };
  for (const auto& c : cases) {
    Product p;
    p.CallPaths.Exact = c.exact;
    p.CallPath = c.callPath;
    p.ID = c.id;
    EXPECT_EQ(exactCallPath(p), c.want) << quote(c.exact) << " " << quote(c.callPath);
  }
}

TEST(Lookup, FirstProductWhoseIDOrSlugEqualsTheKey) {
  Marketplace market("catalog/products.json");
  struct Case {
    std::string ref;
    bool requireVersion;
    std::string want;  // the product's ID, or the error text
  };
  // Keys compare exactly, so "Image-Tools" finds nothing. A version that is given must match even
  // when requireVersion is false: " glimmet-safety-scan @ 04 " parses to version 4 and fails
  // against 3. That message quotes the reference as the caller wrote it, spaces and zero included,
  // but builds the current one from the product's slug and version. "a@b" fails in parsing,
  // although the catalogue has a product with that slug.
  const Case cases[] = {
      {"prod_weather", false, "prod_weather"},  // by ID, although its slug differs
      {"weather-now", false, "weather-now"},    // an earlier product's ID beats a later slug
      {"forecast-pro@1", true, "weather-now"},
      {"glimmet-safety-scan@3", true, "prod_glim"},
      {"a@b@2", true, "prod_at"},
      // The walk stops at the first product of the slug, even when a later one has
      // the version asked for.
      {"glimmet-safety-scan@4", true,
       "service version changed: requested glimmet-safety-scan@4, current glimmet-safety-scan@3"},
      {" glimmet-safety-scan @ 04 ", false,
       "service version changed: requested  glimmet-safety-scan @ 04 , current "
       "glimmet-safety-scan@3"},
      {"Image-Tools", false, "published service not found (HTTP 404)"},
      {"image-tools ", true, "a versioned serviceRef such as slug@3 is required"},
      {"a@b", false, "serviceRef must use slug@positiveVersion"},
  };
  for (const auto& c : cases) {
    auto got = product(stateFor(market.server.baseURL()), Context::background(), c.ref, c.requireVersion);
    // The ID and the error text share one column, so an unexpected success or failure prints what
    // came instead.
    EXPECT_EQ(got ? got->ID : got.error().text(), c.want) << quote(c.ref);
  }
}

// The list itself arrives, so this 404 is made by the lookup and not by the server. That is why
// Body is empty, and why Msg lacks the "(HTTP 404)" that the error's text adds from Status.
TEST(Lookup, NotFoundIsAnAPIErrorWithoutBody) {
  Marketplace market("catalog/products.json");
  auto got = product(stateFor(market.server.baseURL()), Context::background(), "no-such-service@1", true);
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().is(ErrAPI));
  const APIError* api = got.error().as<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Msg, "published service not found");
  EXPECT_EQ(api->Body, "");
}

TEST(Lookup, UnversionedReferenceIsRefusedBeforeAnyRequest) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  const Client client = clientFor(server.baseURL());
  // The same refusal is checked twice, in the lookup with requireVersion set and through
  // QuoteService, which demands a version.
  EXPECT_EQ(textOf(product(stateFor(server.baseURL()), Context::background(), "glimmet-safety-scan", true)),
            "a versioned serviceRef such as slug@3 is required");
  EXPECT_EQ(textOf(client.QuoteService(Context::background(), "glimmet-safety-scan")),
            "a versioned serviceRef such as slug@3 is required");
  EXPECT_EQ(textOf(client.QuoteService(Context::background(), "")), "serviceRef is required");
  // The messages alone would not show when the check ran; the empty request log proves that it
  // came before any fetch.
  EXPECT_TRUE(server.requests().empty());

  // Nor is an unreachable marketplace asked.
  server.stop();
  // With the server stopped a fetch would end in a connection error, so getting the same message
  // again shows that the reference is still judged first.
  EXPECT_EQ(textOf(client.QuoteService(Context::background(), "glimmet-safety-scan")),
            "a versioned serviceRef such as slug@3 is required");
}

TEST(SearchServices, MatchesTheLoweredQueryAsOneContiguousPiece) {
  Marketplace market("catalog/products.json");
  // All seven fixture products in catalogue order, which is the order a search returns them in.
  const std::vector<std::string> all = {"prod_img",  "prod_glim",      "weather-now",
                                        "prod_weather", "prod_uber", "prod_glim_next",
                                        "prod_at"};
  struct Case {
    std::string query;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // The query is trimmed at its ends and lowered, but spaces inside it are kept, so "image  tools"
  // with two spaces finds nothing. A blank query matches each product. Limits of 0 and below stand
  // for the default, which is larger than this fixture, while a limit of 1 keeps the first match
  // in catalogue order. Lowering reaches beyond ASCII, as "ÜberSetzer" shows.
  const Case cases[] = {
      {"", 0, all},
      {" \t\u00a0 ", -5, all},
      {"IMAGE", 0, {"prod_img", "prod_glim"}},
      {"IMAGE", 1, {"prod_img"}},
      {"  image tools ", 20, {"prod_glim"}},  // only where the words stand together
      {"image  tools", 20, {}},
      {"ÜberSetzer", 20, {"prod_uber"}},
      {"σοφια", 20, {"prod_uber"}},
      {"straße", 20, {}},  // lower-casing, not case folding
      {"scan\nglimmet safety", 20, {"prod_glim", "prod_glim_next"}},  // slug "\n" name
      {"@", 20, {"prod_at"}},
      {"no such words", 20, {}},
  };
  for (const auto& c : cases) {
    auto found = market.client.SearchServices(Context::background(), c.query, c.limit);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(idsOf(*found), c.want) << quote(c.query) << " limit " << c.limit;
  }
}

TEST(SearchServices, SummariesCopyTheProductAndDropEmptyModeLists) {
  Marketplace market("catalog/products.json");
  auto found = market.client.SearchServices(Context::background(), "", 2);
  ASSERT_TRUE(found) << found.error().text();
  // An ASSERT, because the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(found->size(), 2u);

  // The whole struct is compared, so a member that is not set here must keep its default in the
  // result. Asset takes the product's token address and AmountAtomic its price, still as text.
  ServiceSummary image;
  image.ServiceRef = "image-tools@2";
  image.ID = "prod_img";
  image.Slug = "image-tools";
  image.Version = 2;
  image.Name = "Pixel Works";
  image.Description = "Resize, crop and convert pictures.";
  image.ProductType = "api";
  image.RequestEncoding = "json";
  image.Network = "eip155:8453";
  image.Asset = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
  image.AmountAtomic = "1000";
  EXPECT_EQ((*found)[0], image);  // "supportedPaymentModes": [] became none

  EXPECT_EQ((*found)[1].ServiceRef, "glimmet-safety-scan@3");
  EXPECT_EQ((*found)[1].SupportedPaymentModes, (std::vector<std::string>{"exact", "batch"}));
  EXPECT_EQ((*found)[1].AmountAtomic, "2500");
}

// n products whose slugs all contain "svc".
std::string generatedCatalog(int n) {
  // For n = 2 the products are p0 with slug "svc-0" and p1 with slug "svc-1", both at version 1.
  // For n = 0 the list is empty but the body is still valid JSON.
  std::string body = R"({"products": [)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += ",";
    body += R"({"id": "p)" + std::to_string(i) + R"(", "slug": "svc-)" + std::to_string(i) +
            R"(", "version": 1})";
  }
  return body + "]}";
}

TEST(SearchServices, LimitDefaultsToTwentyAndIsCappedAtOneHundred) {
  LocalServer server;
  // 130 products are more than the cap of 100, so a result of exactly 100 comes from the cap and
  // not from the catalogue running out.
  serveCatalog(server, generatedCatalog(130));
  const Client client = clientFor(server.baseURL());
  const std::pair<std::int64_t, std::size_t> cases[] = {
      {0, 20}, {-3, 20}, {1, 1}, {57, 57}, {100, 100}, {101, 100}, {1000, 100},
  };
  for (const auto& [limit, want] : cases) {
    // Both queries match each generated product, the blank one by rule and "SVC" after lowering,
    // so only the limit decides the count.
    for (const std::string query : {"", "SVC"}) {
      auto found = client.SearchServices(Context::background(), query, limit);
      ASSERT_TRUE(found) << found.error().text();
      ASSERT_EQ(found->size(), want) << "limit " << limit;
      // The results must be the first products of the catalogue in order, not just the right
      // number of them.
      for (std::size_t i = 0; i < want; ++i) EXPECT_EQ((*found)[i].ID, "p" + std::to_string(i));
    }
  }
}

TEST(SearchServices, EmptyResultIsAnEmptyListNotNone) {
  LocalServer server;
  serveCatalog(server, R"({"products": []})");
  auto found = clientFor(server.baseURL()).SearchServices(Context::background(), "", 0);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->empty());
  // An empty list has to be written as "[]", which callers that read the JSON can tell from null.
  EXPECT_EQ(encodeJson(*found, JsonLayout::Compact).value_or("?"), "[]");
}

TEST(Catalog, AMemberGivenTwiceReadsAsItsLaterValue) {
  // The reader hands over the first product, then meets a member given twice, which
  // it settles as the whole-document decoder does.
  LocalServer server;
  // The second product gives "slug" first as "b" and then as "c". The later value stands, so its
  // reference reads "c@2" below and the lookup finds it under "c".
  serveCatalog(server, R"({"products": [{"id": "p1", "slug": "a", "version": 1},)"
                       R"( {"id": "p2", "slug": "b", "slug": "c", "version": 2}]})");
  const Client client = clientFor(server.baseURL());
  const Context ctx = Context::background();

  auto found = client.SearchServices(ctx, "", 0);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(idsOf(*found), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ((*found)[1].ServiceRef, "c@2");

  auto products = client.ListProducts(ctx);
  ASSERT_TRUE(products) << products.error().text();
  EXPECT_EQ(products->size(), 2u);

  // The first product is complete before the repeated member is met, and must be neither lost nor
  // reported twice when the body is settled.
  auto first = product(stateFor(server.baseURL()), ctx, "a@1", true);
  EXPECT_EQ(first ? first->ID : first.error().text(), "p1");
  auto later = product(stateFor(server.baseURL()), ctx, "c", false);
  EXPECT_EQ(later ? later->ID : later.error().text(), "p2");
}

TEST(Catalog, MembersAnOperationSkipsAreStillCheckedEverywhere) {
  // Search reads no "requestTemplate", quote no "method", and neither needs anything
  // after its match or its limit: a value of the wrong kind there still fails the list.
  const std::string first = R"({"id": "p1", "slug": "a", "version": 1, "name": "A"})";
  // Each second product has one value of the wrong kind, some of them nested: a boolean as a call
  // path, an object as a payment mode. 1e400 is a number where text belongs, and is also beyond
  // the range of a double.
  const std::string bad[] = {
      R"({"id": "p2", "slug": "b", "version": 1, "requestTemplate": 5})",
      R"({"id": "p2", "slug": "b", "version": 1, "method": ["GET"]})",
      R"({"id": "p2", "slug": "b", "version": 1, "callPaths": {"exact": true}})",
      R"({"id": "p2", "slug": "b", "version": 1, "supportedPaymentModes": [{}]})",
      R"({"id": "p2", "slug": "b", "version": 1, "receiverWallet": 1e400})",
  };
  for (const std::string& second : bad) {
    LocalServer server;
    serveCatalog(server, R"({"products": [)" + first + ", " + second + "]}");
    const Client client = clientFor(server.baseURL());
    const Context ctx = Context::background();
    SCOPED_TRACE(second);
    // With a limit of 1 the good first product already fills the result, and in the quote below it
    // already matches "a@1". The error must come all the same, so reading may not stop at either
    // point.
    EXPECT_EQ(textOf(client.SearchServices(ctx, "", 1)), "API returned invalid JSON");
    EXPECT_EQ(textOf(client.SearchServices(ctx, "a", 5)), "API returned invalid JSON");
    EXPECT_EQ(textOf(client.QuoteService(ctx, "a@1")), "API returned invalid JSON");
    EXPECT_EQ(textOf(client.DescribeService(ctx, "a")), "API returned invalid JSON");
  }
}

TEST(Catalog, ATooLongListIsTooLargeBeforeItIsMalformed) {
  // The body announces its length; the size rule still decides first, however the
  // text goes on, and a list of exactly the limit is read.
  const std::size_t limit = 16 * 1024 * 1024;
  // Spaces are valid between JSON tokens, so this fill changes the size of a body without changing
  // what it means.
  const std::string fill(limit, ' ');
  struct Case {
    std::string body;
    std::string want;
  };
  // The opening {"products": [ is 14 bytes and the closing ]} is 2, so the last body, with 16
  // bytes of fill dropped, is exactly 16 MiB and is read as an empty list. The fourth replaces 17
  // bytes of fill with 17 of text and is also exactly at the limit, so its stray x is what fails
  // it. The first three are over the limit, and the third is still called too large although its
  // numeric slug comes before the fill.
  const Case cases[] = {
      {"{\"products\": [" + fill + "]}", "API response is too large"},
      {"{\"products\": [" + fill, "API response is too large"},
      {"{\"products\": [{\"slug\": 5}" + fill + "]}", "API response is too large"},
      {"{\"products\": [] x" + fill.substr(17), "API returned invalid JSON"},
      {"{\"products\": [" + fill.substr(16) + "]}", ""},
  };
  for (const auto& c : cases) {
    LocalServer server;
    serveCatalog(server, c.body);
    const Client client = clientFor(server.baseURL());
    auto found = client.SearchServices(Context::background(), "", 0);
    EXPECT_EQ(found ? std::string() : found.error().text(), c.want) << c.body.size();
  }
}

TEST(Catalog, AListGivenTwiceIsReadAsTheLaterOne) {
  // Every operation keeps what it found per list until the body says which stands.
  struct Case {
    std::string body;
    std::vector<std::string> ids;
  };
  // In the first case the later empty list replaces the match already found, so the lookup reports
  // a 404. In the second "Products" counts as the same member despite its capital, and p2 stands.
  // In the third the null takes the place of p2's list, whose key is spelled the same, but does
  // not displace the list under "Products", so p1 stands.
  const Case cases[] = {
      {R"({"products": [{"id": "p1", "slug": "a", "version": 1}], "products": []})", {}},
      {R"({"products": [{"id": "p1", "slug": "a", "version": 1}],)"
       R"( "Products": [{"id": "p2", "slug": "a", "version": 2}]})", {"p2"}},
      {R"({"Products": [{"id": "p1", "slug": "a", "version": 1}],)"
       R"( "products": [{"id": "p2", "slug": "a", "version": 2}], "products": null})", {"p1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LocalServer server;
    serveCatalog(server, c.body);
    const Client client = clientFor(server.baseURL());
    const Context ctx = Context::background();
    // Search, listing and lookup are checked on the same body, so that they agree on which list
    // counts.
    auto found = client.SearchServices(ctx, "", 0);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(idsOf(*found), c.ids);
    auto listed = client.ListProducts(ctx);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), c.ids.size());
    auto match = product(stateFor(server.baseURL()), ctx, "a", false);
    EXPECT_EQ(match ? match->ID : match.error().text(),
              c.ids.empty() ? "published service not found (HTTP 404)" : c.ids[0]);
  }
}

TEST(Catalog, OnlyTheFinalSuccessfulAnswerIsReadAsTheList) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  server.handle("GET", "/old/v1/products", [&](const auto&, auto& res) {
    res.status = 301;
    res.set_header("Location", server.url("/v1/products"));
    res.set_content(R"({"products": 5})", "application/json");
  });
  auto moved = clientFor(server.url("/old")).ListProducts(Context::background());
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->size(), 7u);

  // A list cut short by a lost connection fails as the transfer failed.
  LocalServer cut;
  cut.handle("GET", "/v1/products", [](const auto&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json",
                             [](std::size_t offset, std::size_t, httplib::DataSink& out) {
                               // The provider is called again after the first piece, now with an
                               // offset above 0. Returning false there ends the answer far short
                               // of the 1000 bytes announced.
                               if (offset > 0) return false;
                               // One complete product arrives before the break, so a reader that
                               // handed over what it had would wrongly report a match.
                               const std::string start = R"({"products": [{"id": "p1"},)";
                               return out.write(start.data(), start.size());
                             });
  });
  auto lost = clientFor(cut.baseURL()).SearchServices(Context::background(), "", 0);
  ASSERT_FALSE(lost);
  // Only the start is compared, because the rest of the message describes the transport failure.
  EXPECT_TRUE(lost.error().text().starts_with("Get \"" + cut.url("/v1/products") + "\": "))
      << lost.error().text();
}

TEST(ListProducts, ReadsTheListAtTheOriginRoot) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  // The base URL has a path and a trailing slash, yet the request target checked below is plain
  // "/v1/products": only the origin of the base URL is used for the list.
  const Client client = clientFor(server.url("/prefix/api/"));
  auto products = client.ListProducts(Context::background());
  ASSERT_TRUE(products) << products.error().text();
  ASSERT_EQ(products->size(), 7u);
  EXPECT_EQ(products->front().Slug, "image-tools");
  EXPECT_EQ(products->back().Slug, "a@b");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/products");
}

TEST(ListProducts, EmptyAndInvalidBodies) {
  struct Case {
    std::string body;
    std::string want;  // "" for an empty catalogue, else the error text
  };
  // A list that is absent or null is an empty catalogue, and members with other names are passed
  // over. One bad product fails the whole list, even after a good one: the version must be a JSON
  // integer, so both "2" in quotes and 1.5 are refused. An empty body and a top-level array are
  // errors, not empty catalogues.
  const Case cases[] = {
      {"{}", ""},
      {R"({"products": null, "other": [1]})", ""},
      {R"({"products": [{"slug": "a", "version": 1}, {"slug": "b", "version": "2"}]})",
       "API returned invalid JSON"},
      {R"({"products": [{"slug": "a", "version": 1.5}]})", "API returned invalid JSON"},
      {R"({"products": {}})", "API returned invalid JSON"},
      {"[]", "API returned invalid JSON"},
      {"", "API returned invalid JSON"},
  };
  for (const auto& c : cases) {
    LocalServer server;
    serveCatalog(server, c.body);
    auto products = clientFor(server.baseURL()).ListProducts(Context::background());
    if (c.want.empty()) {
      ASSERT_TRUE(products) << c.body << ": " << products.error().text();
      EXPECT_TRUE(products->empty()) << c.body;
    } else {
      EXPECT_EQ(textOf(products), c.want) << c.body;
    }
  }
}

TEST(Catalog, FetchFailuresPassThroughEveryOperationUnchanged) {
  LocalServer server;
  serveCatalog(server, R"({"error": "maintenance"})", 503);
  const Client client = clientFor(server.baseURL());
  const Context ctx = Context::background();
  // The references are well formed and the quote has its version, so no operation fails before it
  // has fetched the list.
  const std::vector<Error> errors = {
      client.SearchServices(ctx, "x", 5).error(),
      client.DescribeService(ctx, "image-tools").error(),
      client.QuoteService(ctx, "image-tools@2").error(),
      product(stateFor(server.baseURL()), ctx, "image-tools", false).error(),
  };
  for (const Error& e : errors) {
    EXPECT_EQ(e.text(), "API request failed (HTTP 503)");
    const APIError* api = e.as<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Body, R"({"error": "maintenance"})");
  }
  // One request for each operation: a 503 is reported at once and not tried again.
  EXPECT_EQ(server.requests().size(), errors.size());
}

TEST(Catalog, EveryOperationFetchesTheListAfresh) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  const Client client = clientFor(server.baseURL());
  const Context ctx = Context::background();
  ASSERT_TRUE(client.QuoteService(ctx, "image-tools@2"));
  // Serving again replaces the answer of the running server. The client stays the same, so a list
  // kept from the first quote would still hold version 2 and let the next quote succeed.
  serveCatalog(server,
               R"({"products": [{"id": "prod_img", "slug": "image-tools", "version": 3}]})");
  EXPECT_EQ(textOf(client.QuoteService(ctx, "image-tools@2")),
            "service version changed: requested image-tools@2, current image-tools@3");
  auto described = client.DescribeService(ctx, "image-tools");
  ASSERT_TRUE(described) << described.error().text();
  EXPECT_EQ(described->Service.ServiceRef, "image-tools@3");
}

TEST(QuoteService, QuotesTheCataloguePriceAsItStands) {
  Marketplace market("catalog/products.json");
  // The reference is accepted with its spaces and plus sign, but the quote carries the normal
  // form, "glimmet-safety-scan@3", built from the product.
  auto quoted = market.client.QuoteService(Context::background(), " glimmet-safety-scan@+3 ");
  ASSERT_TRUE(quoted) << quoted.error().text();
  Quote want;
  want.ServiceRef = "glimmet-safety-scan@3";
  want.ProductID = "prod_glim";
  want.ProductName = "Glimmet Safety Scan";
  want.Protocol = "x402";
  want.Scheme = "exact";
  want.Network = "eip155:8453";
  want.Asset = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
  want.Symbol = "USDC";
  want.Decimals = 6;
  want.AmountAtomic = "2500";
  want.PayTo = "0x2222222222222222222222222222222222222222";
  want.Source = "published-catalog";
  // A quote is filled from the published catalogue alone, without asking the service for its
  // payment terms, and this flag tells the caller so.
  want.ChallengeValidated = false;
  EXPECT_EQ(*quoted, want);

  // An empty price is passed on, not checked.
  auto unpriced = market.client.QuoteService(Context::background(), "weather-now@1");
  ASSERT_TRUE(unpriced) << unpriced.error().text();
  EXPECT_EQ(unpriced->ProductID, "weather-now");
  // The product was asked for by its ID, "weather-now", but the reference in the quote uses its
  // slug.
  EXPECT_EQ(unpriced->ServiceRef, "forecast-pro@1");
  EXPECT_EQ(unpriced->AmountAtomic, "");
  EXPECT_EQ(unpriced->Network, "eip155:84532");

  EXPECT_EQ(textOf(market.client.QuoteService(Context::background(), "image-tools@1")),
            "service version changed: requested image-tools@1, current image-tools@2");
}

// ---- Descriptors -----------------------------------------------------------------

// The document with white space between tokens removed; keys keep their order.
std::string compactLayout(std::string_view json) {
  // If the text cannot be written the result is "", and two such failures would compare equal; the
  // EXPECT below still fails the test in that case.
  JsonWriter w(JsonLayout::Compact);
  w.raw(json);
  auto text = w.finish();
  EXPECT_TRUE(text) << text.error().text();
  return text.value_or("");
}

TEST(DescribeService, WholeDescriptorsMatchTheExpectedDocuments) {
  Marketplace market("catalog/describe.json");
  for (const std::string slug : {"text-params", "typed-params", "plain"}) {
    auto described = market.client.DescribeService(Context::background(), slug);
    ASSERT_TRUE(described) << slug << ": " << described.error().text();
    auto written = encodeJson(*described);
    ASSERT_TRUE(written) << written.error().text();
    // Both sides go through compactLayout, so the indentation of the expected files is free, while
    // the order of their keys is part of the check.
    EXPECT_EQ(compactLayout(*written),
              compactLayout(readTestdata("descriptors/" + slug + ".json")))
        << slug;
  }
}

TEST(DescribeService, AcceptsSlugIDOrCurrentVersionOnly) {
  Marketplace market("catalog/describe.json");
  struct Case {
    std::string ref;
    std::string want;  // service.serviceRef, or the error text
  };
  // A version is optional here, unlike in a quote, but one that is given must be the current one.
  // The answer names the product by slug and version however it was asked for, so "prod_plain"
  // gives "plain@12". A request schema that cannot be read fails the whole description, not just
  // its parameters.
  const Case cases[] = {
      {"typed-params", "typed-params@1"},
      {"typed-params@1", "typed-params@1"},
      {"prod_plain", "plain@12"},
      {"text-params@6", "service version changed: requested text-params@6, current text-params@7"},
      {"broken-schema", "service requestSchema is invalid"},
      {"missing", "published service not found (HTTP 404)"},
      {"   ", "serviceRef is required"},
  };
  for (const auto& c : cases) {
    auto described = market.client.DescribeService(Context::background(), c.ref);
    EXPECT_EQ(described ? described->Service.ServiceRef : described.error().text(), c.want)
        << quote(c.ref);
  }
}

// A one-product catalogue with the given request and response schema texts.
std::string catalogWithSchemas(std::string_view requestSchema, std::string_view responseSchema) {
  // The schemas are members of type string that hold JSON text, not nested JSON. Building the body
  // as values leaves the escaping of their quotes and line breaks to the encoder.
  boost::json::object p;
  p["id"] = "p1";
  p["slug"] = "s";
  p["version"] = 1;
  p["requestSchema"] = requestSchema;
  p["responseSchema"] = responseSchema;
  boost::json::object body;
  body["products"] = boost::json::array{p};
  return encodeJson(boost::json::value(body), JsonLayout::Compact).value_or("");
}

TEST(DescribeService, ParameterListAbsentEmptyOrInvalid) {
  // The input schema expected when there are no parameters: an object that accepts no properties
  // at all.
  const std::string emptySchema =
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,)"
      R"("properties":{},"type":"object"})";
  struct Case {
    std::string requestSchema;
    std::string want;  // the written "parameters", or the error text
  };
  // A blank text and a JSON null both mean that no parameters were declared, which stays distinct
  // from a declared but empty list. Anything else must be an array of parameter objects with
  // nothing after it, so the trailing x in the last case is refused.
  const Case cases[] = {
      {"", "null"},
      {" \n\u3000", "null"},
      {" null ", "null"},
      {"[]", "[]"},
      {"{}", "service requestSchema is invalid"},
      {"[1, 2]", "service requestSchema is invalid"},
      {"[{\"name\": \"f\"}] x", "service requestSchema is invalid"},
  };
  for (const auto& c : cases) {
    LocalServer server;
    serveCatalog(server, catalogWithSchemas(c.requestSchema, ""));
    auto described = clientFor(server.baseURL()).DescribeService(Context::background(), "s");
    if (!described) {
      EXPECT_EQ(described.error().text(), c.want) << quote(c.requestSchema);
      continue;
    }
    const ServiceOperation& op = described->Operation;
    // Parameters is optional, so it has to be tested before it is dereferenced. The last text
    // matches no expected value and makes a non-empty list fail.
    const std::string parameters = !op.Parameters          ? "null"
                                   : op.Parameters->empty() ? "[]"
                                                            : "a non-empty list";
    // The input schema does not tell an absent list from an empty one; only "parameters" does.
    EXPECT_EQ(parameters, c.want) << quote(c.requestSchema);
    EXPECT_EQ(encodeJson(boost::json::value(op.InputSchema), JsonLayout::Compact).value_or("?"),
              emptySchema);
  }
}

TEST(DescribeService, ResponsePresentationOnlyFromValidJSON) {
  struct Case {
    std::string responseSchema;
    std::string want;  // the written operation's tail after "parameters":null
  };
  // A response schema that is not valid JSON, such as plain prose or a cut-off object, is left out
  // without an error, unlike a bad request schema. The text "null" is valid JSON, so it is written
  // as a null member and not dropped.
  const Case cases[] = {
      {"", "}"},
      {"Returns a table of results", "}"},
      {"{\"a\": 1", "}"},
      {"null", ",\"responsePresentation\":null}"},
      {" {} \n", ",\"responsePresentation\":{}}"},
      {"[ 1, \"x\" ]", ",\"responsePresentation\":[1,\"x\"]}"},
  };
  for (const auto& c : cases) {
    LocalServer server;
    serveCatalog(server, catalogWithSchemas("", c.responseSchema));
    auto described = clientFor(server.baseURL()).DescribeService(Context::background(), "s");
    ASSERT_TRUE(described) << described.error().text();
    const std::string written = encodeJson(described->Operation, JsonLayout::Compact).value_or("");
    const std::string marker = "\"parameters\":null";
    // The blank request schema makes "parameters" null, which gives a fixed marker to cut at. What
    // follows must be either the closing brace alone or the presentation and the brace, so an
    // extra member after it would also fail.
    const auto at = written.find(marker);
    ASSERT_NE(at, std::string::npos) << written;
    EXPECT_EQ(written.substr(at + marker.size()), c.want) << quote(c.responseSchema);
  }
}

}  // namespace
}  // namespace quarnel
