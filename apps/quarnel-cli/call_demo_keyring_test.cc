// quarnel end to end: the built program against the demo marketplace program, with the
// payment key in the throwaway keyring. Each payment, and each refusal that must pay
// nothing, is checked on the marketplace's own ledger.
#include <gtest/gtest.h>

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "demo_market_suite.h"
#include "keyring_support.h"
#include "quarnel/journal/journal.h"
#include "subprocess.h"
#include "terminal_session.h"

namespace quarnel::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kChecksumRef = "file-checksum@1";
constexpr std::string_view kChecksumPrice = "5000";
constexpr std::string_view kChecksumReceiver = "0x7b2c9e41a05F6D38E1c4B9A27f0E3D5C8A6b1f42";
constexpr std::string_view kAttachment = "quarnel demo attachment\n";
// Taken over the exact bytes of kAttachment, final newline included, so the two constants have to
// change together.
constexpr std::string_view kAttachmentSHA256 =
    "4665505cec65500273e2bb81ce0c376b090b9bcfb769c0f66d84324aec623474";
constexpr std::uint64_t kStartingBalance = 10'000'000;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error, so a caller looking for the absence of a word must know that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of a JSON string value; empty for any other kind.
std::string text(const json::value& v) {
  // A value of the wrong kind becomes an empty string, so a comparison fails with both sides
  // printed, where as_string would throw and end the test.
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

// An account's balance as the ledger shows it; an account not yet opened holds the
// starting balance.
std::uint64_t balanceOf(const json::value& ledger, std::string_view address) {
  // The fallback suits the paying account. A receiver does not start from this balance: after one
  // payment of 5000 the ledger shows it at 5000, not 10005000.
  const json::value* balance = ledger.at("balances").as_object().if_contains(address);
  return balance ? std::stoull(std::string(balance->as_string())) : kStartingBalance;
}

// The static market_ is shared by the tests of this suite, while attachment_ is set again for each
// test. Where a test checks that nothing moved, it reads the ledger before and after the run and
// compares the two.
class DemoMarketCall : public DemoMarketSuite {
 protected:
  static void SetUpTestSuite() { startMarket({}, "buyer"); }
  void SetUp() override {
    DemoMarketSuite::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone; without this check the
    // next line would go on to use market_.
    if (HasFatalFailure()) return;
    attachment_ = (market_->dir() / "attachment.txt").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program under test opens it.
    std::ofstream(attachment_, std::ios::binary) << kAttachment;
  }

  static std::vector<std::string> args(const std::string& profile,
                                       std::vector<std::string> words) {
    words.insert(words.begin(), {"--base-url", market_->baseURL(), "--profile", profile});
    return words;
  }
  // Runs with no terminal attached, so a call needs --yes to go through here. Tests that answer
  // the question pass the same args to a TerminalSession.
  static ProcessResult quarnel(const std::string& profile, std::vector<std::string> words) {
    return runProcess(QUARNEL_CLI_BINARY, args(profile, std::move(words)),
                      cleanQuarnelEnvironment());
  }
  // RefusalsPayNothing depends on the order of these words: it cuts the last two, --file and its
  // binding, by count, and appends options that override earlier ones, such as a second
  // --max-amount-atomic.
  std::vector<std::string> checksumCall(const std::string& limit) const {
    return {"call",   std::string(kChecksumRef), "--max-amount-atomic", limit, "--data",
            R"({"label": "demo"})", "--file", "file=" + attachment_};
  }

  // Checks a printed CallResult of the file-checksum service; returns its order id.
  static std::string expectChecksumResult(const ProcessResult& run) {
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    json::value result;
    try {
      // Parsing the whole of standard output also shows that a single JSON value was printed
      // there, since trailing text makes parse throw. The confirmation question goes to the error
      // stream.
      result = json::parse(run.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "not JSON: " << run.out;
      return "";
    }
    const json::object& r = result.as_object();
    EXPECT_EQ(text(r.at("serviceRef")), kChecksumRef);
    EXPECT_EQ(text(r.at("productId")), "prod_2a9d51f3");
    EXPECT_EQ(text(r.at("buyer")), kTestAddress);
    const json::object& settlement = r.at("settlement").as_object();
    EXPECT_EQ(settlement.at("success"), true);
    EXPECT_EQ(text(settlement.at("network")), "eip155:84532");
    EXPECT_FALSE(settlement.at("transaction").as_string().empty());
    const json::object& response = r.at("response").as_object();
    EXPECT_EQ(text(response.at("name")), "attachment.txt");
    EXPECT_EQ(text(response.at("contentType")), "text/plain");
    EXPECT_EQ(response.at("bytes"), static_cast<std::int64_t>(kAttachment.size()));
    EXPECT_EQ(text(response.at("sha256")), kAttachmentSHA256);
    EXPECT_EQ(text(response.at("label")), "demo");
    // Keys in the documented order.
    std::vector<std::string> keys;
    // Boost.JSON objects keep the order of insertion when iterated but ignore it when compared
    // with ==, so the order has to be checked through a list of keys.
    for (const auto& member : r) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"serviceRef", "productId", "orderId", "buyer",
                                              "settlement", "response"}));
    return std::string(r.at("orderId").as_string());
  }

  std::string attachment_;
};

// Two calls at 5000 each take the buyer from 10000000 to 9995000 and then to 9990000. The first
// limit equals the price, which shows that the limit is inclusive.
TEST_F(DemoMarketCall, PaysExactlyThePriceForACallWithAFile) {
  const json::value before = market_->control("GET", "/_demo/ledger");

  // Confirmed at the terminal.
  TerminalSession session(QUARNEL_CLI_BINARY, args("buyer", checksumCall("5000")),
                          cleanQuarnelEnvironment());
  // The answer is typed once the question has appeared. GoogleTest evaluates the streamed message
  // on failure alone, so finish() is not called twice when the question does come.
  ASSERT_TRUE(session.waitForError("Pay 5000 USDC on eip155:84532 to call File checksum? [y/N] "))
      << session.finish().err;
  session.type("yes\n");
  const std::string firstOrder = expectChecksumResult(session.finish());

  const json::value afterFirst = market_->control("GET", "/_demo/ledger");
  EXPECT_EQ(balanceOf(afterFirst, kTestAddress), balanceOf(before, kTestAddress) - 5000);
  // An absolute figure, which holds as long as this receiver was not paid earlier on the same
  // ledger. The order count of two further down has the same condition.
  EXPECT_EQ(balanceOf(afterFirst, kChecksumReceiver), 5000u);

  // Confirmed in advance, with a limit above the price: the price is paid, not the limit.
  const auto second = [&] {
    // Charging the limit would take 9000 here and leave the buyer 14000 down after both calls,
    // where the ledger check below expects 10000.
    auto words = checksumCall("9000");
    words.push_back("--yes");
    return quarnel("buyer", words);
  }();
  const std::string secondOrder = expectChecksumResult(second);
  EXPECT_NE(secondOrder, firstOrder);

  const json::value after = market_->control("GET", "/_demo/ledger");
  EXPECT_EQ(balanceOf(after, kTestAddress), balanceOf(before, kTestAddress) - 10000);
  const json::array& orders = after.at("orders").as_array();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(text(orders[0].at("id")), firstOrder);
  EXPECT_EQ(text(orders[1].at("id")), secondOrder);
  EXPECT_EQ(text(orders[1].at("amount")), kChecksumPrice);

  const ProcessResult order = quarnel("buyer", {"orders", "get", secondOrder});
  ASSERT_EQ(order.exitStatus, 0) << order.err;
  const json::value printed = json::parse(order.out);
  EXPECT_EQ(text(printed.at("id")), secondOrder);
  EXPECT_EQ(text(printed.at("buyer")), kTestAddress);
  EXPECT_EQ(text(printed.at("amount")), kChecksumPrice);
}

// Each case sets the marketplace's mode, takes its own ledger reading, runs one call and demands
// exit status 1, an exact error text, empty standard output and an unchanged ledger.
TEST_F(DemoMarketCall, RefusalsPayNothing) {
  // Begins the errors raised while the call is being posted, as when its payment challenge is
  // turned down. The errors of the other cases carry no such prefix.
  const std::string post =
      "Error: Post \"" + market_->baseURL() + "/v1/services/file-checksum/call\": ";
  const std::string noTerminal =
      "Error: interactive confirmation is unavailable; rerun with --yes after reviewing "
      "`quarnel quote`\n";
  const struct {
    const char* name;
    std::string mode;                // the marketplace's behaviour
    std::string profile;
    std::vector<std::string> extra;  // after the checksum call's words
    std::string answer;              // typed at a terminal; empty: no terminal
    std::string error;
  } cases[] = {
      {"limit below the price", "normal", "buyer", {"--max-amount-atomic", "4999", "--yes"}, "",
       "Error: quoted amount 5000 exceeds maxAmountAtomic 4999\n"},
      {"answered no", "normal", "buyer", {}, "no\n", "Error: payment cancelled\n"},
      {"no terminal and no --yes", "normal", "buyer", {}, "", noTerminal},
      {"no key for the profile", "normal", "nokey", {"--yes"}, "",
       "Error: signer is not configured; run `quarnel signer import` in a trusted terminal\n"},
      {"missing file", "normal", "buyer", {"--file", "file=/nonexistent/x.txt", "--yes"}, "",
       "Error: file field \"file\": file does not exist or cannot be resolved\n"},
      {"outdated version", "normal", "buyer", {"--yes"}, "",
       "Error: service version changed: requested echo-json@1, current echo-json@2\n"},
      {"challenge above the catalogue price", "overprice", "buyer", {"--yes"}, "",
       post + "cannot fulfill V2 payment requirements: unsupported_scheme: all payment "
              "requirements were filtered out by policies\n"
              "requirement 1 of 1: price 5100 > limit 5000\n"},
      {"challenge on another network", "other-network", "buyer", {"--yes"}, "",
       post + "cannot fulfill V2 payment requirements: unsupported_scheme: no supported "
              "payment schemes available\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mode = json::serialize(json::object{{"mode", c.mode}});
    // Set again for each case, "normal" included, so that a mode does not carry over from the case
    // before.
    ASSERT_TRUE(market_->control("POST", "/_demo/mode", mode).is_object());
    const json::value before = market_->control("GET", "/_demo/ledger");
    std::vector<std::string> words = checksumCall("5000");
    // The string_view makes this a comparison of characters; two plain char pointers would be
    // compared by address.
    if (c.name == std::string_view("missing file")) {
      // Eight words become six, and the case's own --file pair takes the place of the removed one,
      // leaving a single binding for the field.
      words.resize(words.size() - 2);  // drop the attachment's binding
    } else if (c.name == std::string_view("outdated version")) {
      words = {"call", "echo-json@1", "--max-amount-atomic", "1000"};
    }
    // Appended last so that they win: with 5000 already given, the added 4999 is the limit the
    // error names, one unit below the price.
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    ProcessResult run;
    // Stays empty when there is no terminal, so the comparison below also demands that no question
    // was printed.
    std::string question;
    if (c.answer.empty()) {
      run = quarnel(c.profile, words);
    } else {
      question = "Pay 5000 USDC on eip155:84532 to call File checksum? [y/N] ";
      TerminalSession session(QUARNEL_CLI_BINARY, args(c.profile, words),
                              cleanQuarnelEnvironment());
      EXPECT_TRUE(session.waitForError(question));
      session.type(c.answer);
      run = session.finish();
    }
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, question + c.error);
    EXPECT_EQ(run.out, "");
    const json::value after = market_->control("GET", "/_demo/ledger");
    // Whole objects are compared, so a change to an account other than the buyer's would show as
    // well.
    EXPECT_EQ(after.at("balances"), before.at("balances"));
    EXPECT_EQ(after.at("orders"), before.at("orders"));
    // Nothing was signed and sent, let alone settled.
    EXPECT_EQ(after.at("paymentHeadersReceived"), before.at("paymentHeadersReceived"));
  }
}

// The payment journal of this run (the throwaway keyring's own state folder).
std::vector<journal::Entry> journalAttempts() {
  // Worked out from this process's environment, so it leads to the journal the program wrote only
  // while both see the same state folder.
  auto path = journal::defaultJournalPath();
  EXPECT_TRUE(path);
  auto opened = journal::openFileJournal(*path);
  EXPECT_TRUE(opened);
  auto attempts = (*opened)->attempts(std::nullopt);
  EXPECT_TRUE(attempts);
  return attempts.value_or(std::vector<journal::Entry>{});
}

// A call that fails once its paid request was sent: the error line is unchanged, the
// next line names the key to recover with, and the journal holds the attempt.
TEST_F(DemoMarketCall, FailuresAfterThePaidRequestNameTheKeyAndAreJournalled) {
  const struct {
    std::string mode;
    std::string error;
  } cases[] = {
      {"non-json", "API returned invalid JSON with HTTP 200"},
      {"unsettled", "x402 payment was not settled"},
      {"no-settlement", "paid response is missing a valid PAYMENT-RESPONSE header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(market_->control("POST", "/_demo/mode",
                                 json::serialize(json::object{{"mode", c.mode}}))
                    .is_object());
    std::vector<std::string> words = checksumCall("5000");
    // A key of its own for each mode lets the journal check below tell this run's attempt from the
    // earlier ones.
    words.insert(words.end(), {"--yes", "--idempotency-key", "recover-" + c.mode});
    const ProcessResult run = quarnel("buyer", words);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + c.error +
                           "\nthe payment may already have been made; idempotency key recover-" +
                           c.mode + "; retry only with this idempotency key, which cannot pay "
                                    "twice\n");
    // Read again after every run, since the program writes the journal from its own process. The
    // newest attempt is expected at the back.
    const auto attempts = journalAttempts();
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.back().IdempotencyKey, "recover-" + c.mode);
    EXPECT_EQ(attempts.back().State, journal::State::Failed);
    // The stored reason is the bare message, without the "Error: " prefix and the recovery line.
    EXPECT_EQ(attempts.back().Reason, c.error);
    EXPECT_EQ(attempts.back().Amount, "5000");
  }

  // A settled call is journalled with its transaction; the file holds no signature.
  ASSERT_TRUE(market_->control("POST", "/_demo/mode", R"({"mode": "normal"})").is_object());
  std::vector<std::string> words = checksumCall("5000");
  words.push_back("--yes");
  const ProcessResult paid = quarnel("buyer", words);
  ASSERT_EQ(paid.exitStatus, 0) << paid.err;
  const json::value result = json::parse(paid.out);
  const auto attempts = journalAttempts();
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(attempts.back().State, journal::State::Settled);
  // Wrapping the field in a json::value gives both sides one type, and the comparison fails if the
  // printed member is not a string.
  EXPECT_EQ(json::value(attempts.back().Transaction), result.at("settlement").at("transaction"));
  EXPECT_EQ(json::value(attempts.back().OrderID), result.at("orderId"));
  // The raw text is searched instead of the parsed entries, so something written to the file that
  // Entry does not expose would still be found.
  const std::string file = readFile(*journal::defaultJournalPath());
  EXPECT_EQ(file.find("signature"), std::string::npos);
  EXPECT_EQ(file.find("PAYMENT-SIGNATURE"), std::string::npos);
}

// A journal that cannot be written refuses the payment before anything is signed.
TEST_F(DemoMarketCall, AnUnwritableJournalRefusesBeforeSigning) {
  // A regular file in the place of the state folder makes creating anything beneath it fail even
  // for root, which permission bits would not stop.
  const fs::path blocker = market_->dir() / "not-a-folder";
  std::ofstream(blocker) << "x";
  const json::value before = market_->control("GET", "/_demo/ledger");
  std::vector<std::string> words = checksumCall("5000");
  words.push_back("--yes");
  ProcessOptions options = cleanQuarnelEnvironment();
  options.setEnv["XDG_STATE_HOME"] = blocker.string();
  const ProcessResult run = runProcess(QUARNEL_CLI_BINARY, args("buyer", words), options);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.starts_with("Error: payment journal " + blocker.string() + "/quarnel: "))
      << run.err;
  const json::value after = market_->control("GET", "/_demo/ledger");
  EXPECT_EQ(after.at("paymentHeadersReceived"), before.at("paymentHeadersReceived"));
  EXPECT_EQ(after.at("balances"), before.at("balances"));
}

// The doctor command exits with 0 even when something is missing: an absent key and an unreachable
// marketplace show up as fields of its JSON, so a caller has to read the report.
TEST_F(DemoMarketCall, DoctorReportsTheSetUp) {
  const auto keysOf = [](const json::object& o) {
    std::vector<std::string> keys;
    for (const auto& member : o) keys.emplace_back(member.key());
    return keys;
  };
  const ProcessResult ready = quarnel("buyer", {"doctor"});
  ASSERT_EQ(ready.exitStatus, 0) << ready.err;
  const json::object report = json::parse(ready.out).as_object();
  // The designed keys in their order, then where the keyring was reached.
  EXPECT_EQ(keysOf(report),
            (std::vector<std::string>{"baseUrl", "catalogReachable", "profile", "sampleServices",
                                      "signer", "version", "keyringBus", "keyringCollection"}));
  EXPECT_EQ(text(report.at("keyringBus")), std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  EXPECT_EQ(text(report.at("keyringCollection")), "/org/freedesktop/secrets/collection/login");
  EXPECT_EQ(text(report.at("baseUrl")), market_->baseURL());
  EXPECT_EQ(report.at("catalogReachable"), true);
  EXPECT_EQ(text(report.at("profile")), "buyer");
  ASSERT_EQ(report.at("sampleServices").as_array().size(), 1u);
  EXPECT_EQ(text(report.at("sampleServices").as_array()[0].at("slug")), "text-stats");
  EXPECT_EQ(report.at("signer").at("configured"), true);
  EXPECT_EQ(text(report.at("signer").at("address")), kTestAddress);
  EXPECT_EQ(text(report.at("version")), "0.1.0");

  const ProcessResult noKey = quarnel("nokey", {"doctor"});
  ASSERT_EQ(noKey.exitStatus, 0) << noKey.err;
  EXPECT_EQ(json::parse(noKey.out).at("signer").at("configured"), false);

  // A marketplace that does not answer: a loopback port held by a socket that does
  // not listen refuses every connection.
  const int socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Value-initialised, so the port is 0 and bind lets the kernel pick a free one; getsockname then
  // tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string closedURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Built by hand because args would put in the marketplace's own URL. The socket stays open until
  // the program has ended, so that another process cannot take over the port meanwhile.
  const ProcessResult unreachable =
      runProcess(QUARNEL_CLI_BINARY, {"--base-url", closedURL, "--profile", "buyer", "doctor"},
                 cleanQuarnelEnvironment());
  ::close(socketFd);
  ASSERT_EQ(unreachable.exitStatus, 0) << unreachable.err;
  const json::object down = json::parse(unreachable.out).as_object();
  // Compared with the first report, catalogError appears and sampleServices is gone, while the
  // other keys keep their order.
  EXPECT_EQ(keysOf(down),
            (std::vector<std::string>{"baseUrl", "catalogError", "catalogReachable", "profile",
                                      "signer", "version", "keyringBus", "keyringCollection"}));
  EXPECT_EQ(down.at("catalogReachable"), false);
  EXPECT_FALSE(down.at("catalogError").as_string().empty());
  // The keyring is still consulted when the catalogue cannot be reached.
  EXPECT_EQ(down.at("signer").at("configured"), true);
}

}  // namespace
}  // namespace quarnel::testing
