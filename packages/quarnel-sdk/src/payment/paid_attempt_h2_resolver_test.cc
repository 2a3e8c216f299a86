// The paid attempt against a marketplace that speaks HTTP/2 over TLS, refuses the
// unpaid call's stream on the connection that the catalogue read left open, and resets
// the paid attempt's connection before any answer: libcurl retries a request on a
// refused stream, and a payment must still go out once. The marketplace is a Node
// program (refusing_h2_market.mjs) with a certificate made for the test, trusted
// through the private CA bundle, at a name of the private /etc/hosts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "quarnel/base/text.h"
#include "quarnel/sdk/client.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/testing/paid_market.h"
#include "quarnel/testing/private_resolution.h"
#include "quarnel/testing/subprocess.h"
#include "quarnel/testing/temp_dir.h"

extern char** environ;

namespace quarnel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A program started with pipes on its standard input and output; its input is closed
// and it is waited for at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    auto argv = testing::pointers(args);
    if (posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Child() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line of its output, waiting at most 30 s; empty when none came.
  std::string firstLine() {
    std::string text;
    char c;
    pollfd ready{fromChild_, POLLIN, 0};
    while (::poll(&ready, 1, 30000) > 0 && ::read(fromChild_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// The lines of the log that begin with `start`.
int count(const std::string& log, const std::string& start) {
  const std::string text = "\n" + log;
  const std::string line = "\n" + start;
  int n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(PaidAttemptOverHttp2, APaymentGoesOutOnceWhenAStreamWasRefusedAndThePaidConnectionIsReset) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR names the source tree";
  testing::TempDir dir("quarnel-h2-");
  const auto made = testing::runProcess(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-subj", "/CN=market.test", "-addext", "subjectAltName=DNS:market.test", "-days", "1",
       "-keyout", dir / "key.pem", "-out", dir / "cert.pem"});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  testing::setPrivateTrustedCertificates(testing::readFile(dir / "cert.pem"));
  testing::setPrivateHosts("127.0.0.1 market.test\n");

  const json::object product = testing::glimmetProduct(
      {.tokenAddress = toLower(testing::kUSDC),
       .requestSchema = R"([{"name": "text", "type": "string"}])"});
  dir.write("catalogue.json", json::serialize(json::object{{"products", json::array{product}}}));
  dir.write("challenge", testing::base64JSON(testing::challengeFor({testing::exactRequirement()})));
  const std::string log = dir.write("log", "");

  std::string port;
  {
    Child market({"node", std::string(source) + "/packages/quarnel-sdk/src/payment/refusing_h2_market.mjs",
                  dir / "key.pem", dir / "cert.pem", dir / "catalogue.json", dir / "challenge", log});
    port = market.firstLine();
    ASSERT_FALSE(port.empty()) << "the marketplace did not start";
    const std::string base = "https://market.test:" + port;

    auto signer = std::shared_ptr<PaymentSigner>(
        PaymentSigner::fromKeyText(toHex(keccak256("quarnel test buyer"))).value());
    auto client = NewClient(base, nullptr, 20s, "", {}, false,
                            [signer](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
                              return signer;
                            });
    ASSERT_TRUE(client) << client.error().text();
    CallOptions options;
    options.ServiceRef = testing::kRef;
    options.Parameters = {{"text", "hello"}};
    options.MaxAmountAtomic = "2500";
    options.IdempotencyKey = "h2-key-0001";
    const auto result = client->CallService(Context::background(), options);

    ASSERT_FALSE(result);
    const Error& error = result.error();
    const std::string url = base + std::string(testing::kCallPath);
    EXPECT_TRUE(error.text().starts_with("Post " + quote(url) + ": ")) << error.text();
    ASSERT_TRUE(error.is(ErrPaymentMayHaveSettled)) << error.text();
    const auto* facts = error.as<PaymentRecovery>();
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->IdempotencyKey, "h2-key-0001");
  }
  const std::string seen = testing::readFile(log);
  EXPECT_EQ(count(seen, "catalogue 2.0\n"), 1) << seen;
  EXPECT_EQ(count(seen, "refused 2.0\n"), 1) << "the unpaid call met a refused stream:\n" << seen;
  EXPECT_EQ(count(seen, "unpaid "), 1) << seen;
  EXPECT_EQ(count(seen, "paid "), 1) << "a payment is sent once:\n" << seen;
}

}  // namespace
}  // namespace quarnel
