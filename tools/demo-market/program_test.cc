// The quarnel-demo-market program as scripts and other programs' tests use it: start
// it on a free port, read the base URL from the ready file, stop it with SIGTERM.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

#include "quarnel/testing/demo_market_program.h"
#include "quarnel/testing/subprocess.h"
#include "quarnel/testing/temp_dir.h"

namespace quarnel::demo {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

TEST(Program, ReportsItsAddressAndStopsCleanly) {
  testing::DemoMarketProgram market(QUARNEL_DEMO_MARKET_BINARY);
  const std::string baseURL = market.baseURL();
  EXPECT_TRUE(baseURL.starts_with("http://127.0.0.1:")) << baseURL;
  httplib::Client client(baseURL);
  const auto products = client.Get("/v1/products");
  EXPECT_TRUE(products && products->status == 200);

  EXPECT_EQ(market.stop(), 0);
  EXPECT_EQ(readFile(market.dir() / "stdout"), "demo marketplace listening on " + baseURL + "\n");
  EXPECT_FALSE(fs::exists(market.dir() / "ready")) << "the ready file outlived the server";
}

TEST(Program, RefusesBadSettings) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--no-such-option"}, 2},
      {{"--listen", "8402"}, 2},
      {{"--catalog", "/nonexistent/catalog.json"}, 1},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    const testing::ProcessResult result = testing::runProcess(QUARNEL_DEMO_MARKET_BINARY, c.args);
    EXPECT_EQ(result.exitStatus, c.status) << c.args.front() << ": " << result.err;
    EXPECT_TRUE(result.out.empty()) << c.args.front() << " started a server";
  }
}

}  // namespace
}  // namespace quarnel::demo
