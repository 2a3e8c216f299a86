// End-to-end tests of quarnel services search|describe: the built program against a
// local marketplace, checking standard output, standard error and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "quarnel/testing/catalog_fixture.h"
#include "quarnel/testing/local_server.h"
#include "quarnel_program.h"

namespace quarnel {
namespace {

using testing::FailingRun;
using testing::LocalServer;
using testing::numberedIDs;
using testing::ProcessResult;
using testing::readTestdata;
using testing::serveCatalog;

// The tests run services search and describe as separate processes and judge them by what they
// print. Search tests mostly use a generated catalogue whose numbered entries make the chosen
// limit and query visible in the list of ids that comes back. Output whose exact form matters is
// compared byte for byte instead. Failure tests pair arguments with the full error text, and where
// a command must stop early they also check that the server's request list is empty. The usage
// text below is what the option parser writes ahead of the final error line.
constexpr std::string_view kSearchUsage =
    "Usage of services search:\n"
    "  -limit int\n"
    "    \tmaximum results (default 20)\n";

// quarnel --base-url <server> args..., with no QUARNEL_ variables from outside.
ProcessResult quarnel(const LocalServer& server, std::vector<std::string> args) {
  // The base URL goes in front of the command word, so the words of a case follow in their own
  // order and nothing comes after them.
  args.insert(args.begin(), {"--base-url", server.baseURL()});
  return testing::runQuarnel(args);
}

// 120 products svc-000 ... svc-119 that all mention "image tools", then one whose
// description holds text that looks like options.
std::string optionCatalog() {
  std::string body = R"({"products": [)";
  for (int i = 0; i < 120; ++i) {
    // Adding 1000 and dropping the first digit pads to three digits: 7 becomes 1007, then "007".
    // Equal widths keep a query such as "tools 11" from matching entry 011.
    const std::string n = std::to_string(1000 + i).substr(1);
    body += R"({"id": "p)" + n + R"(", "slug": "svc-)" + n +
            R"(", "description": "image tools )" + n + R"(", "version": 1},)";
  }
  // The loop leaves a comma after its last product, so this entry must follow it and carry none
  // itself. Its description lacks "image tools", which keeps it out of the numbered results.
  body += R"({"id": "literal", "slug": "literal", "description": "run image --limit 5 -x",)"
          R"( "version": 1})";
  return body + "]}";
}

// The "id" of every summary printed by services search.
std::vector<std::string> idsPrinted(const ProcessResult& run) {
  boost::system::error_code ec;
  // With an error code the parser reports bad JSON instead of throwing, so a failed run ends as a
  // readable test failure that includes its standard error.
  const auto doc = boost::json::parse(run.out, ec);
  if (ec || !doc.is_object() || !doc.as_object().contains("services")) {
    ADD_FAILURE() << "not a search result: " << run.out << run.err;
    // ADD_FAILURE doesn't stop the test; the empty list lets the caller go on to its remaining
    // cases.
    return {};
  }
  return testing::serviceIDs(doc);
}

// A wrong reading of the options shows up as a different list of ids, since each row's limit and
// query pick a known part of the catalogue.
TEST(ServicesSearch, OptionsStopAtTheFirstQueryWord) {
  LocalServer server;
  serveCatalog(server, optionCatalog());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // The query is one phrase, matched in any letter case: "IMAGE TOOLS 11" finds 110 to 119, and a
  // limit of 3 keeps 110, 111 and 112. Zero and negative limits give the default 20, 1000 is cut
  // to 100, 0x7 is read as hexadecimal, and the last of two limits wins. After "image", or after
  // "--", words that look like options belong to the query, which the literal entry alone
  // contains.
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
    // Names the arguments of the failing row, since all rows share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult run = quarnel(server, args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(idsPrinted(run), c.want);
  }
}

TEST(ServicesSearch, PrintsSummariesAndAnEmptyListAsJSON) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));

  // PIXEL occurs in the product's name but not in its slug or description, so this also shows that
  // names are searched without regard to case.
  const ProcessResult one = quarnel(server, {"services", "search", "--limit", "1", "PIXEL"});
  EXPECT_EQ(one.exitStatus, 0) << one.err;
  // supportedPaymentModes is printed as null here, while a search without matches prints its
  // services as an empty array; readers of the JSON can meet both forms.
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

  // Finding nothing is a success with exit status 0, not an error.
  const ProcessResult none = quarnel(server, {"services", "search", "nothing", "matches"});
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.out, "{\n  \"services\": []\n}\n");
  EXPECT_EQ(none.err, "");
}

TEST(ServicesSearch, OptionErrorsWriteTheUsageListingAndFail) {
  LocalServer server;
  serveCatalog(server, optionCatalog());
  const std::string usage(kSearchUsage);
  // A bad option is reported twice on standard error: by the parser above the usage text, then by
  // the program as its closing error line. A help request has just the closing line, but still
  // counts as a failure. 9223372036854775808 is one more than the largest 64-bit signed integer,
  // so it is out of range rather than a parse error.
  const FailingRun runs[] = {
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
  testing::expectFailures(runs, {"--base-url", server.baseURL(), "services", "search"});
  // Parsing ends the command before the search call, so the server hears nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ServicesCommand, WrongWordsFailBeforeAnyRequest) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  // Command words are matched in exact case, so "Search" is unknown. The tab in the unknown word
  // is printed as \t, which keeps the error on one line.
  const FailingRun runs[] = {
      {{"services"}, "Error: services requires search or describe\n"},
      {{"services", "Search"}, "Error: unknown services command \"Search\"\n"},
      {{"services", "list\tall"}, "Error: unknown services command \"list\\tall\"\n"},
      {{"services", "describe"}, "Error: usage: quarnel services describe <slug-or-serviceRef>\n"},
      {{"services", "describe", "a", "b"},
       "Error: usage: quarnel services describe <slug-or-serviceRef>\n"},
  };
  testing::expectFailures(runs, {"--base-url", server.baseURL()});
  EXPECT_TRUE(server.requests().empty());
}

TEST(ServicesCommand, LibraryErrorsArePrintedUnchanged) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  const FailingRun runs[] = {
      // Options are not read after "describe": --help is the reference.
      {{"services", "describe", "--help"}, "Error: published service not found (HTTP 404)\n"},
      {{"services", "describe", "image-tools@1"},
       "Error: service version changed: requested image-tools@1, current image-tools@2\n"},
  };
  testing::expectFailures(runs, {"--base-url", server.baseURL()});

  LocalServer down;
  serveCatalog(down, "{}", 503);
  // Search and describe reach the marketplace through different library calls, so both are tried
  // against the failing server.
  const FailingRun unavailable[] = {
      {{"services", "search"}, "Error: API request failed (HTTP 503)\n"},
      {{"services", "describe", "x"}, "Error: API request failed (HTTP 503)\n"},
  };
  testing::expectFailures(unavailable, {"--base-url", down.baseURL()});
}

TEST(ServicesDescribe, PrintsTheDescriptorWithSortedSchemaMembers) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/describe.json"));
  // The slug, the slug with its current version and the product id must all lead to the same
  // descriptor, byte for byte.
  for (const std::string ref : {"plain", "plain@12", "prod_plain"}) {
    const ProcessResult run = quarnel(server, {"services", "describe", ref});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, readTestdata("descriptors/plain.json")) << ref;
  }
}

}  // namespace
}  // namespace quarnel
