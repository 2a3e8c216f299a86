// End-to-end tests of quarnel services search|describe and quarnel quote: the built
// program against a local marketplace, checking standard output, standard error and
// the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "quarnel/testing/catalog_fixture.h"
#include "quarnel/testing/local_server.h"
#include "quarnel/testing/subprocess.h"

namespace quarnel {
namespace {

using testing::LocalServer;
using testing::numberedIDs;
using testing::ProcessResult;
using testing::readTestdata;
using testing::serveCatalog;

// Compared as part of the whole error stream, so a change to the flag's help text or its default
// of 20 in App::servicesSearch must be repeated here, down to the tab.
constexpr std::string_view kSearchUsage =
    "Usage of services search:\n"
    "  -limit int\n"
    "    \tmaximum results (default 20)\n";

// quarnel --base-url <server> args..., with no QUARNEL_ variables from outside.
ProcessResult quarnel(const LocalServer& server, std::vector<std::string> args) {
  // The base URL is a global option, so it has to stand before the command word; placed after
  // "services search" it would be parsed by that command's own flag set, which defines just limit.
  args.insert(args.begin(), {"--base-url", server.baseURL()});
  testing::ProcessOptions options;
  // A value left in the developer's shell could change the profile or add debug lines to the error
  // stream, which the tests compare exactly.
  options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_DEBUG"};
  return testing::runProcess(QUARNEL_CLI_BINARY, args, options);
}

// 120 products svc-000 ... svc-119 that all mention "image tools", then one whose
// description holds text that looks like options.
std::string optionCatalog() {
  std::string body = R"({"products": [)";
  for (int i = 0; i < 120; ++i) {
    // Pads to three digits by adding 1000 and dropping the leading 1: 7 becomes "1007", then
    // "007". This holds for i up to 999.
    const std::string n = std::to_string(1000 + i).substr(1);
    // Each entry ends with a comma, which is valid JSON only because the "literal" entry always
    // follows the loop.
    body += R"({"id": "p)" + n + R"(", "slug": "svc-)" + n +
            R"(", "description": "image tools )" + n + R"(", "version": 1},)";
  }
  // This description has "image" but not "image tools", so the queries for the numbered products
  // pass it by, while "image --limit 5", "-x" and "--limit" each match it and none of the others.
  body += R"({"id": "literal", "slug": "literal", "description": "run image --limit 5 -x",)"
          R"( "version": 1})";
  return body + "]}";
}

// The "id" of every summary printed by services search.
std::vector<std::string> idsPrinted(const ProcessResult& run) {
  boost::system::error_code ec;
  const auto doc = boost::json::parse(run.out, ec);
  // The order matters: after a parse error doc is null, and as_object() may be called only once
  // is_object() has held.
  if (ec || !doc.is_object() || !doc.as_object().contains("services")) {
    // The failure is recorded without stopping the test, and the run's error stream is added
    // because output that isn't JSON usually means the command failed. The empty list returned
    // then goes into the caller's own comparison.
    ADD_FAILURE() << "not a search result: " << run.out << run.err;
    return {};
  }
  return testing::serviceIDs(doc);
}

// Each case runs the program on the same catalogue of 121 products. The ids printed show both
// which words became the query and which limit took effect, since numberedIDs(a, b) stands for a
// up to but not including b.
TEST(ServicesSearch, OptionsStopAtTheFirstQueryWord) {
  LocalServer server;
  serveCatalog(server, optionCatalog());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // "image tools 11" is matched as one phrase in any letter case, so it finds 110 to 119 and not
  // 011, and a limit of 3 leaves 110 to 112. Once "image" has been read, "--limit 5" is query
  // text. Limits of 0 and -3 fall back to 20, 1000 is cut to 100, 0x7 is read as hexadecimal, and
  // the last of two limits wins. "--" ends the options, so the word after it is searched for even
  // if it looks like one.
  const Case cases[] = {
      {{}, numberedIDs(0, 20)},
      {{"--limit", "5", "image", "tools"}, numberedIDs(0, 5)},
      {{"-limit=3", "IMAGE", "TOOLS", "11"}, numberedIDs(110, 113)},
      {{"image", "--limit", "5"}, {"literal"}},
      {{"--limit=0"}, numberedIDs(0, 20)},
      {{"--limit", "-3"}, numberedIDs(0, 20)},
      {{"--limit", "1000"}, numberedIDs(0, 100)},
      {{"--limit", "0x7"}, numberedIDs(0, 7)},
      {{"--limit", "2", "--limit", "4"}, numberedIDs(0, 4)},
      {{"--", "-x"}, {"literal"}},
      {{"--limit", "9", "--", "--limit"}, {"literal"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"services", "search"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = quarnel(server, args);
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    EXPECT_EQ(run.exitStatus, 0) << shown << "\n" << run.err;
    // An empty error stream is required for the limits 0, -3 and 1000 too: they are adjusted
    // without a warning.
    EXPECT_EQ(run.err, "") << shown;
    EXPECT_EQ(idsPrinted(run), c.want) << shown;
  }
}

TEST(ServicesSearch, PrintsSummariesAndAnEmptyListAsJSON) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));

  // The upper-case query matches the name "Pixel Works", as neither the slug nor the description
  // printed below has that word. The limit of 1 keeps the expected text to a single summary
  // however many products match.
  const ProcessResult one = quarnel(server, {"services", "search", "--limit", "1", "PIXEL"});
  EXPECT_EQ(one.exitStatus, 0) << one.err;
  EXPECT_EQ(one.out,
            "{\n"
            "  \"services\": [\n"
            "    {\n"
            "      \"serviceRef\": \"image-tools@2\",\n"
            "      \"id\": \"prod_img\",\n"
            "      \"slug\": \"image-tools\",\n"
            "      \"version\": 2,\n"
            "      \"name\": \"Pixel Works\",\n"
            "      \"description\": \"Resize, crop and convert pictures.\",\n"
            "      \"productType\": \"api\",\n"
            "      \"requestEncoding\": \"json\",\n"
            "      \"supportedPaymentModes\": null,\n"
            "      \"network\": \"eip155:8453\",\n"
            "      \"asset\": \"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913\",\n"
            "      \"amountAtomic\": \"1000\"\n"
            "    }\n"
            "  ]\n"
            "}\n");

  const ProcessResult none = quarnel(server, {"services", "search", "nothing", "matches"});
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  // Finding nothing is a success, and the list is printed as [] and not as null, so a script can
  // loop over it without a special case.
  EXPECT_EQ(none.out, "{\n  \"services\": []\n}\n");
  EXPECT_EQ(none.err, "");
}

TEST(ServicesSearch, OptionErrorsWriteTheUsageListingAndFail) {
  LocalServer server;
  serveCatalog(server, optionCatalog());
  // A std::string copy, so that the cases below can join it to literals with +.
  const std::string usage(kSearchUsage);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A request for help prints the listing and then the error line. The other cases print their
  // message twice: once from the flag parser before the listing, and once in the final error line.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it is reported as
  // out of range and not as a parse error.
  const Case cases[] = {
      {{"-h"}, usage + "Error: flag: help requested\n"},
      {{"--help"}, usage + "Error: flag: help requested\n"},
      {{"-x"}, "flag provided but not defined: -x\n" + usage +
                   "Error: flag provided but not defined: -x\n"},
      {{"--limit", "ten"}, "invalid value \"ten\" for flag -limit: parse error\n" + usage +
                               "Error: invalid value \"ten\" for flag -limit: parse error\n"},
      {{"--limit=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -limit: value out of range\n" + usage +
           "Error: invalid value \"9223372036854775808\" for flag -limit: value out of range\n"},
      {{"--limit"}, "flag needs an argument: -limit\n" + usage +
                        "Error: flag needs an argument: -limit\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"services", "search"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = quarnel(server, args);
    EXPECT_EQ(run.exitStatus, 1) << c.args[0];
    // The listing belongs on the error stream even for -h; standard output stays empty so that a
    // pipe never receives usage text in place of JSON.
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
  }
  // Parsing comes before the search call in App::servicesSearch, so none of these runs may reach
  // the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(CatalogCommands, WrongWordsFailWithTheirMessages) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Command words are case-sensitive, so "Search" is unknown. The tab in "list\tall" has to come
  // out as a backslash and a t, which keeps the message on one line. The last quote case has the
  // right number of words but no version, so it passes the count check in App::quote and is
  // refused by the client call.
  const Case cases[] = {
      {{"services"}, "Error: services requires search or describe\n"},
      {{"services", "Search"}, "Error: unknown services command \"Search\"\n"},
      {{"services", "list\tall"}, "Error: unknown services command \"list\\tall\"\n"},
      {{"services", "describe"}, "Error: usage: quarnel services describe <slug-or-serviceRef>\n"},
      {{"services", "describe", "a", "b"},
       "Error: usage: quarnel services describe <slug-or-serviceRef>\n"},
      {{"quote"}, "Error: usage: quarnel quote <serviceRef>\n"},
      {{"quote", "a", "b"}, "Error: usage: quarnel quote <serviceRef>\n"},
      {{"quote", "glimmet-safety-scan"},
       "Error: a versioned serviceRef such as slug@3 is required\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = quarnel(server, c.args);
    EXPECT_EQ(run.exitStatus, 1) << c.err;
    EXPECT_EQ(run.out, "") << c.err;
    EXPECT_EQ(run.err, c.err);
  }
  // This covers the unversioned quote as well: its reference must be rejected before the catalogue
  // is fetched.
  EXPECT_TRUE(server.requests().empty());
}

TEST(CatalogCommands, LibraryErrorsArePrintedUnchanged) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The catalogue holds image-tools at version 2, so asking for 1 or 9 reports a change of
  // version. The spaces around " image-tools@9 " are ignored when the product is looked up but
  // kept in the message, hence the double space after "requested". Version 0 fails the format
  // check, since versions start at 1.
  const Case cases[] = {
      // Options are not read after "describe": --help is the reference.
      {{"services", "describe", "--help"}, "Error: published service not found (HTTP 404)\n"},
      {{"services", "describe", "image-tools@1"},
       "Error: service version changed: requested image-tools@1, current image-tools@2\n"},
      {{"quote", " image-tools@9 "},
       "Error: service version changed: requested  image-tools@9 , current image-tools@2\n"},
      {{"quote", "image-tools@0"}, "Error: serviceRef must use slug@positiveVersion\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = quarnel(server, c.args);
    EXPECT_EQ(run.exitStatus, 1) << c.err;
    EXPECT_EQ(run.out, "") << c.err;
    EXPECT_EQ(run.err, c.err);
  }

  LocalServer down;
  // Every kind of catalogue command is run against a server that answers 503, and all three must
  // report the status in the same words.
  serveCatalog(down, "{}", 503);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"services", "search"}, {"services", "describe", "x"}, {"quote", "x@1"}}) {
    const ProcessResult run = quarnel(down, args);
    EXPECT_EQ(run.exitStatus, 1) << args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: API request failed (HTTP 503)\n");
  }
}

TEST(ServicesDescribe, PrintsTheDescriptorWithSortedSchemaMembers) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/describe.json"));
  // The slug, the slug with its current version and the product id are three ways to name one
  // product, so each must print the same descriptor.
  for (const std::string ref : {"plain", "plain@12", "prod_plain"}) {
    const ProcessResult run = quarnel(server, {"services", "describe", ref});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The comparison is byte for byte, so the order of members and the indentation are checked
    // along with the values.
    EXPECT_EQ(run.out, readTestdata("descriptors/plain.json")) << ref;
  }
}

TEST(Quote, PrintsTheCatalogueQuote) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  // The version is read as a number: "@03" is accepted as 3, and the quote prints the reference in
  // its normal form, "@3".
  const ProcessResult run = quarnel(server, {"quote", "glimmet-safety-scan@03"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // amountAtomic is a string in the asset's smallest unit: with 6 decimals, "2500" is 0.0025 USDC.
  // challengeValidated is false because the figures come from the published catalogue, as source
  // says.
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
}  // namespace quarnel
