// End-to-end tests of quarnel quote: the built program against a local marketplace,
// checking standard output, standard error and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/testing/catalog_fixture.h"
#include "quarnel/testing/local_server.h"
#include "quarnel_program.h"

namespace quarnel::testing {
namespace {

// Failures are tables of argument lists paired with the full error text, which expectFailures runs
// with the base URL added, while the success case compares the whole JSON document. The tables
// follow how far a command gets: refused before a request, refused by the library, or failed by
// the server. A server keeps a record of its requests, so the order of checks within a test
// matters.
TEST(Quote, RefusalsAndLibraryErrorsAreOneErrorLine) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  // Refused before any request.
  const FailingRun words[] = {
      {{"quote"}, "Error: usage: quarnel quote <serviceRef>\n"},
      {{"quote", "a", "b"}, "Error: usage: quarnel quote <serviceRef>\n"},
      {{"quote", "glimmet-safety-scan"},
       "Error: a versioned serviceRef such as slug@3 is required\n"},
  };
  expectFailures(words, {"--base-url", server.baseURL()});
  // This has to come before the next table, which shares the server: reporting the current version
  // means reading the catalogue.
  EXPECT_TRUE(server.requests().empty());
  // The library's errors, printed unchanged.
  const FailingRun library[] = {
      {{"quote", " image-tools@9 "},
       "Error: service version changed: requested  image-tools@9 , current image-tools@2\n"},
      {{"quote", "image-tools@0"}, "Error: serviceRef must use slug@positiveVersion\n"},
  };
  // The blanks around image-tools@9 are ignored when the product is looked up, yet the message
  // repeats the reference as typed, hence the two spaces after "requested".
  expectFailures(library, {"--base-url", server.baseURL()});

  LocalServer down;
  serveCatalog(down, "{}", 503);
  // x@1 is well formed, so the command gets as far as the request and meets the 503.
  const FailingRun unavailable[] = {{{"quote", "x@1"}, "Error: API request failed (HTTP 503)\n"}};
  expectFailures(unavailable, {"--base-url", down.baseURL()});
}

TEST(Quote, PrintsTheCatalogueQuote) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  // Version 03 is read as a number, so the output names the service as @3. The amount 2500 with 6
  // decimals is 0.0025 USDC.
  const ProcessResult run =
      runQuarnel({"--base-url", server.baseURL(), "quote", "glimmet-safety-scan@03"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "{\n"
            "  \"serviceRef\": \"glimmet-safety-scan@3\",\n"
            "  \"productId\": \"prod_glim\",\n"
            "  \"productName\": \"Glimmet Safety Scan\",\n"
            "  \"protocol\": \"x402\",\n"
            "  \"scheme\": \"exact\",\n"
            "  \"network\": \"eip155:8453\",\n"
            "  \"asset\": \"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913\",\n"
            "  \"symbol\": \"USDC\",\n"
            "  \"decimals\": 6,\n"
            "  \"amountAtomic\": \"2500\",\n"
            "  \"payTo\": \"0x2222222222222222222222222222222222222222\",\n"
            "  \"source\": \"published-catalog\",\n"
            "  \"challengeValidated\": false\n"
            "}\n");
}

}  // namespace
}  // namespace quarnel::testing
