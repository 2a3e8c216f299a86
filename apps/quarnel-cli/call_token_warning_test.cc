// The confirmation of quarnel call always says USDC; a token that is not the known USDC
// contract of the network is named on a line of its own before the question. Run at a
// real pseudo-terminal against a local catalogue; every run is cancelled at the
// question, so no signer is needed and the session bus points nowhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "quarnel/testing/catalog_fixture.h"
#include "quarnel/testing/local_server.h"
#include "quarnel/testing/subprocess.h"
#include "quarnel/testing/terminal_session.h"

namespace quarnel {
namespace {

using testing::LocalServer;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TerminalSession;

std::string catalogue(const std::string& network, const std::string& token) {
  return R"({"products": [{"id": "prod_t", "slug": "token-test", "version": 1,
             "name": "Token Test", "priceUsdcAtomic": "2500", "network": )" +
         boost::json::serialize(boost::json::value(network)) + R"(, "tokenAddress": )" +
         boost::json::serialize(boost::json::value(token)) + R"(,
             "receiverWallet": "0xd3E0A8c1b7F2450D9c6e1a4B8f07c3D2e5A19B60",
             "callPaths": {"exact": "/v1/services/token-test/call"},
             "requestSchema": "[]"}]})";
}

TEST(CallTokenWarning, NamesATokenThatIsNotTheKnownUSDC) {
  const std::string unknown = "0x1111111111111111111111111111111111111111";
  const std::string sepoliaUSDC = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
  const std::string baseUSDC = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";  // lower case
  const auto warning = [](const std::string& token, const std::string& network) {
    return "Warning: the token " + token + " is not the known USDC contract of " + network +
           "; the amount is counted in that token's units\n";
  };
  const struct {
    std::string network, token, warned;
  } cases[] = {
      {"eip155:84532", unknown, warning(unknown, "eip155:84532")},
      {"eip155:8453", sepoliaUSDC, warning(sepoliaUSDC, "eip155:8453")},  // another network's
      {"eip155:999999", sepoliaUSDC, warning(sepoliaUSDC, "eip155:999999")},  // unknown network
      {"eip155:84532", "0x11\x1b[2K", warning("\"0x11\\x1b[2K\"", "eip155:84532")},
      {"eip155:84532", sepoliaUSDC, ""},
      {"eip155:8453", baseUSDC, ""},
  };
  LocalServer server;
  ProcessOptions options;
  options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE"};
  options.setEnv = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarnel-test-bus"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.token);
    testing::serveCatalog(server, catalogue(c.network, c.token));
    const std::string question = "Pay 2500 USDC on " + c.network + " to call Token Test? [y/N] ";
    TerminalSession session(QUARNEL_CLI_BINARY,
                            {"--base-url", server.baseURL(), "--profile", "nobody", "call",
                             "token-test@1", "--max-amount-atomic", "2500"},
                            options);
    ASSERT_TRUE(session.waitForError(question)) << session.finish().err;
    session.type("n\n");
    const ProcessResult run = session.finish();
    EXPECT_EQ(run.err, c.warned + question + "Error: payment cancelled\n");
  }
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "GET");
}

}  // namespace
}  // namespace quarnel
