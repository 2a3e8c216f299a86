// A fleet of quarnel-mcp servers on one PostgreSQL journal and one budget key, paying
// the local demonstration marketplace: a burst of concurrent paid calls from every
// server pays exactly what the budget allows; a database that goes down refuses paid
// calls before signing while the catalogue keeps working, and one that comes back is
// used again; quarnel payments list --journal shows every server's rows and sums. The
// database is a throwaway server the test starts itself; the key is stored in the
// throwaway keyring of scripts/with-test-keyring.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "quarnel/testing/demo_market_program.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/testing/subprocess.h"
#include "quarnel/testing/temp_dir.h"
#include "payment_journal.h"
#include "postgres_journal.h"
#include "quarnel/testing/test_postgres.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using quarnel::testing::readFile;
using quarnel::testing::TestPostgres;
using quarnel::testing::DemoMarketProgram;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for a password in the URL: any password passes the test server's rules,
// and none may ever be shown.
constexpr std::string_view kPassword = "fleet-secret-pw";

// One quarnel-mcp process over pipes, its standard error kept in a file.
class Server {
 public:
  Server(const std::vector<std::string>& options, const fs::path& errFile) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{QUARNEL_MCP_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    send({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
          {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object{}},
                      {"clientInfo", {{"name", "fleet-test"}, {"version", "1"}}}}}});
    initialized_ = !responses(1).empty();
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~Server() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] bool initialized() const { return initialized_; }

  // Sends every call at once (ids from 1), then waits for every answer; the results
  // by id.
  std::map<std::int64_t, json::object> callAll(const std::vector<json::object>& calls) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      send({{"jsonrpc", "2.0"}, {"id", next_ + static_cast<std::int64_t>(i)},
            {"method", "tools/call"}, {"params", calls[i]}});
    }
    next_ += static_cast<std::int64_t>(calls.size());
    return responses(calls.size());
  }

  json::object call(const std::string& tool, json::object arguments) {
    auto answers = callAll({json::object{{"name", tool}, {"arguments", std::move(arguments)}}});
    return answers.empty() ? json::object{} : answers.begin()->second;
  }

 private:
  void send(const json::value& message) {
    const std::string line = json::serialize(message) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The results of the next `count` responses (notifications are skipped); fewer when
  // the server stops answering for a minute.
  std::map<std::int64_t, json::object> responses(std::size_t count) {
    std::map<std::int64_t, json::object> out;
    while (out.size() < count) {
      const auto end = buffer_.find('\n');
      if (end == std::string::npos) {
        pollfd ready{out_, POLLIN, 0};
        if (::poll(&ready, 1, 60'000) <= 0) break;
        char chunk[65536];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const json::value message = json::parse(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      const json::object& object = message.as_object();
      if (!object.contains("id")) continue;
      const json::value* result = object.if_contains("result");
      out[object.at("id").to_number<std::int64_t>()] =
          result != nullptr && result->is_object() ? result->as_object() : object;
    }
    return out;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::int64_t next_ = 1;
  bool initialized_ = false;
};

bool isError(const json::object& result) {
  const json::value* flag = result.if_contains("isError");
  return !result.contains("structuredContent") || (flag != nullptr && *flag == true);
}

std::string text(const json::object& result) {
  const json::value* content = result.if_contains("content");
  if (content == nullptr || !content->is_array() || content->as_array().empty()) {
    return json::serialize(result);
  }
  const json::value* t = content->as_array()[0].as_object().if_contains("text");
  return t != nullptr && t->is_string() ? std::string(t->as_string()) : json::serialize(result);
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }


class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUARNEL_THROWAWAY_KEYRING") == nullptr) {
      GTEST_SKIP() << "stores a key: runs only inside scripts/with-test-keyring";
    }
    ASSERT_TRUE(pg_.makeFleetDatabase());
    ASSERT_FALSE(market_.baseURL().empty());
    // Two profiles with keys of their own; the fleet's servers use both.
    for (const char* profile : {"default", "second"}) {
      const std::string key = std::string(profile) == "default"
          ? "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80"
          : "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
      auto stored = quarnel::KeyringSignerStore().Import(profile, key);
      ASSERT_TRUE(stored) << stored.error().text();
    }
    // The URL with a password in it: postgresql://agent:PW@/fleet?host=...&port=...
    const std::string plain = pg_.url("fleet", "agent");
    url_ = "postgresql://agent:" + std::string(kPassword) + "@" +
           plain.substr(std::string_view("postgresql://").size());
    url_ = url_.substr(0, url_.rfind("&user=agent"));
    plain_ = "postgresql://agent" + url_.substr(url_.find('@'));
    // The servers read the URL with its password from the environment: a password on
    // a command line is refused, as ps shows it to everyone.
    ::setenv("QUARNEL_JOURNAL", url_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUARNEL_JOURNAL"); }

  std::unique_ptr<Server> server(const std::string& profile, const std::string& budgetKey,
                                 std::vector<std::string> guards) {
    std::vector<std::string> options{"--base-url", market_.baseURL(), "--profile", profile,
                                     "--budget-key", budgetKey};
    options.insert(options.end(), guards.begin(), guards.end());
    const fs::path err = market_.dir() / ("server-" + std::to_string(++servers_) + ".err");
    errFiles_.push_back(err);
    auto s = std::make_unique<Server>(options, err);
    EXPECT_TRUE(s->initialized());
    return s;
  }

  std::int64_t paidAtMarket() const {
    const json::value ledger = market_.control("GET", "/_demo/ledger");
    return ledger.is_object() ? ledger.at("paidCalls").to_number<std::int64_t>() : -1;
  }

  // Every line the servers wrote to standard error.
  std::string serverLogs() const {
    std::string all;
    for (const fs::path& f : errFiles_) all += readFile(f);
    return all;
  }

  // quarnel with the test's marketplace, its own journal folder and no journal, base
  // URL or profile from the environment other than `env`.
  quarnel::testing::ProcessResult cli(const std::vector<std::string>& words,
                                      std::map<std::string, std::string> env = {}) const {
    quarnel::testing::ProcessOptions options;
    options.unsetEnv = {"QUARNEL_JOURNAL", "QUARNEL_BASE_URL", "QUARNEL_PROFILE"};
    options.setEnv = std::move(env);
    options.setEnv["XDG_STATE_HOME"] = (market_.dir() / "state").string();
    std::vector<std::string> args{"--base-url", market_.baseURL()};
    args.insert(args.end(), words.begin(), words.end());
    return quarnel::testing::runProcess(QUARNEL_CLI_BINARY, args, options);
  }

  // The words of one paid quarnel call of echo-json@2, confirmed in advance.
  static std::vector<std::string> cliCall(int n) {
    return {"call", "echo-json@2", "--max-amount-atomic", "1000000", "--yes",
            "--data", json::serialize(json::object{{"json", {{"n", n}}}})};
  }

  // The rows of quarnel payments list --journal.
  json::array fleetRows() const {
    const auto listed = cli({"payments", "list", "--journal", plain_});
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    if (listed.exitStatus != 0) return {};
    return json::parse(listed.out).at("attempts").as_array();
  }

  static json::object paidCall(int n) {
    return {{"name", "call_service"},
            {"arguments", {{"serviceRef", "echo-json@2"},
                           {"params", {{"json", {{"n", n}}}}},
                           {"maxAmountAtomic", "1000000"}}}};
  }

  TestPostgres pg_;
  DemoMarketProgram market_{QUARNEL_DEMO_MARKET_BINARY};
  std::string url_;    // with a password
  std::string plain_;  // without
  int servers_ = 0;
  std::vector<fs::path> errFiles_;
};

TEST_F(FleetTest, ConcurrentPaidCallsFromSeveralServersStayWithinOneBudget) {
  // The price of one call, from the catalogue.
  auto probe = server("default", "probe", {});
  const json::object quote = probe->call("quote_service", {{"serviceRef", "echo-json@2"}});
  ASSERT_FALSE(isError(quote)) << text(quote);
  const std::string price(quote.at("structuredContent").at("amountAtomic").as_string());
  constexpr int kAllowed = 7;
  const std::string budget = std::to_string(std::stoll(price) * kAllowed);

  constexpr int kServers = 4, kCallsEach = 50;  // two hundred paid calls in flight
  std::vector<std::unique_ptr<Server>> fleet;
  for (int i = 0; i < kServers; ++i) {
    fleet.push_back(server(i % 2 ? "second" : "default", "team",
                           {"--budget-atomic", budget, "--budget-window", "24h"}));
  }
  std::vector<std::map<std::int64_t, json::object>> results(kServers);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i) {
      threads.emplace_back([&, i] {
        std::vector<json::object> calls;
        for (int c = 0; c < kCallsEach; ++c) calls.push_back(paidCall(i * kCallsEach + c));
        results[i] = fleet[i]->callAll(calls);
      });
    }
    for (auto& t : threads) t.join();
  }
  int paid = 0, refused = 0;
  std::set<std::string> orders;
  std::vector<std::string> other;
  for (const auto& answers : results) {
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(kCallsEach));
    for (const auto& [id, result] : answers) {
      if (!isError(result)) {
        ++paid;
        orders.insert(std::string(result.at("structuredContent").at("orderId").as_string()));
      } else if (firstLine(text(result)).find("budget exceeded: ") != std::string::npos) {
        ++refused;
      } else {
        other.push_back(text(result));
      }
    }
  }
  EXPECT_THAT(other, ::testing::IsEmpty());
  EXPECT_EQ(paid, kAllowed);
  EXPECT_EQ(refused, kServers * kCallsEach - kAllowed);
  EXPECT_EQ(orders.size(), static_cast<std::size_t>(kAllowed));
  EXPECT_EQ(paidAtMarket(), kAllowed);
  // The budget key's reservations refuse the calls without room before they send their
  // unpaid request (with its body): one unpaid request per payment.
  EXPECT_EQ(market_.control("GET", "/_demo/ledger").at("unpaidRequests").to_number<std::int64_t>(),
            kAllowed);
  EXPECT_EQ(pg_.sql("fleet", "SELECT count(*) FROM quarnel_reservations"), "0")
      << "every reservation became a record or was released";

  // The fleet's listing: rows of both profiles under the one budget key, and the sum.
  quarnel::testing::ProcessOptions env;
  env.unsetEnv = {"QUARNEL_JOURNAL", "QUARNEL_BASE_URL", "QUARNEL_PROFILE"};
  const auto listed = quarnel::testing::runProcess(
      QUARNEL_CLI_BINARY, {"payments", "list", "--journal", plain_, "--since", "24h"}, env);
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_THAT(listed.out, Not(HasSubstr(kPassword)));
  const json::object listing = json::parse(listed.out).as_object();
  EXPECT_EQ(listing.at("journal").as_string(), quarnel::journal::redactConnectionString(plain_));
  EXPECT_THAT(std::string(listing.at("journal").as_string()), ::testing::StartsWith("user=agent dbname=fleet host="));
  std::map<std::string, int> settledByProfile;
  for (const json::value& row : listing.at("attempts").as_array()) {
    const json::object& r = row.as_object();
    EXPECT_EQ(r.at("budgetKey").as_string(), "team");
    EXPECT_FALSE(r.at("host").as_string().empty());
    if (r.at("state").as_string() == "settled") ++settledByProfile[std::string(r.at("profile").as_string())];
  }
  EXPECT_EQ(settledByProfile["default"] + settledByProfile["second"], kAllowed);
  EXPECT_EQ(settledByProfile.size(), 2u) << "both profiles' servers paid";
  const json::array& settled = listing.at("totals").at("settled").as_array();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].at("amountAtomic").as_string(), budget);
  EXPECT_EQ(settled[0].at("asset").as_string(), quote.at("structuredContent").at("asset").as_string());
  EXPECT_TRUE(listing.at("totals").at("unresolved").as_array().empty());
  EXPECT_THAT(serverLogs(), Not(HasSubstr(kPassword)));
}

TEST_F(FleetTest, ADatabaseDownRefusesPaymentsBeforeSigningAndOneBackIsUsedAgain) {
  auto a = server("default", "ops", {"--max-paid-calls-per-minute", "100"});
  auto b = server("second", "ops", {});
  ASSERT_FALSE(isError(a->call("call_service", paidCall(1)["arguments"].as_object())));
  ASSERT_EQ(paidAtMarket(), 1);

  ASSERT_TRUE(pg_.stop());
  for (Server* s : {a.get(), b.get()}) {
    const json::object down = s->call("call_service", paidCall(2)["arguments"].as_object());
    ASSERT_TRUE(isError(down));
    EXPECT_THAT(firstLine(text(down)), HasSubstr("could not be reached"));
    EXPECT_THAT(text(down), Not(HasSubstr(kPassword)));
    // The catalogue needs no journal.
    const json::object found = s->call("search_services", {{"query", "echo"}});
    EXPECT_FALSE(isError(found)) << text(found);
    const json::object quoted = s->call("quote_service", {{"serviceRef", "echo-json@2"}});
    EXPECT_FALSE(isError(quoted)) << text(quoted);
  }
  const json::value ledger = market_.control("GET", "/_demo/ledger");
  EXPECT_EQ(ledger.at("paidCalls").to_number<std::int64_t>(), 1);
  EXPECT_EQ(ledger.at("paymentHeadersReceived").to_number<std::int64_t>(), 1) << "nothing signed";

  ASSERT_TRUE(pg_.start());
  for (Server* s : {a.get(), b.get()}) {
    const json::object back = s->call("call_service", paidCall(3)["arguments"].as_object());
    EXPECT_FALSE(isError(back)) << text(back);
  }
  EXPECT_EQ(paidAtMarket(), 3);
  const std::string settledRows =
      pg_.sql("fleet", "SELECT count(*) FROM quarnel_payments WHERE state = 'settled' AND "
                       "budget_key = 'ops'");
  EXPECT_EQ(settledRows, "3");
  EXPECT_THAT(serverLogs(), Not(HasSubstr(kPassword)));
}

}  // namespace

namespace {

std::string str(const json::value& row, const char* key) {
  return std::string(row.at(key).as_string());
}

TEST_F(FleetTest, PaidCallsOfTheCliAreRecordedInTheFleetJournal) {
  // By the option with a budget key of its own, and by QUARNEL_JOURNAL with the
  // profile as the budget key.
  std::vector<std::string> byOption{"--profile", "second"};
  for (const std::string& w : cliCall(1)) byOption.push_back(w);
  byOption.insert(byOption.end(), {"--journal", plain_, "--budget-key", "desk"});
  const auto first = cli(byOption);
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const auto second = cli(cliCall(2), {{"QUARNEL_JOURNAL", url_}});
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(paidAtMarket(), 2);

  const json::array rows = fleetRows();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, std::string> profileByKey;
  for (const json::value& row : rows) {
    EXPECT_EQ(str(row, "state"), "settled");
    EXPECT_EQ(str(row, "host"), quarnel::journal::hostName());
    EXPECT_FALSE(str(row, "transaction").empty());
    profileByKey[str(row, "budgetKey")] = str(row, "profile");
  }
  EXPECT_EQ(profileByKey, (std::map<std::string, std::string>{{"desk", "second"},
                                                              {"default", "default"}}));
  EXPECT_EQ(json::parse(first.out).at("orderId"), rows[0].at("orderId"));
  // Recorded in the database instead of the local journal file, not as well.
  EXPECT_FALSE(fs::exists(market_.dir() / "state" / "quarnel" / "payments.jsonl"));
  EXPECT_THAT(first.err + second.err, Not(HasSubstr(kPassword)));
}

TEST_F(FleetTest, TheCliRefusesToPayWhenTheDatabaseIsDown) {
  ASSERT_TRUE(pg_.stop());
  for (const bool byEnvironment : {false, true}) {
    SCOPED_TRACE(byEnvironment ? "QUARNEL_JOURNAL" : "--journal");
    std::vector<std::string> words = cliCall(1);
    std::map<std::string, std::string> env;
    if (byEnvironment) {
      env["QUARNEL_JOURNAL"] = url_;
    } else {
      words.insert(words.end(), {"--journal", plain_});
    }
    const auto refused = cli(words, env);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(firstLine(refused.err),
                ::testing::StartsWith("Error: payment journal database user=agent dbname=fleet "));
    EXPECT_THAT(firstLine(refused.err), HasSubstr("could not be reached"));
    EXPECT_THAT(refused.err, Not(HasSubstr(kPassword)));
  }
  const json::value ledger = market_.control("GET", "/_demo/ledger");
  EXPECT_EQ(ledger.at("paidCalls").to_number<std::int64_t>(), 0);
  EXPECT_EQ(ledger.at("paymentHeadersReceived").to_number<std::int64_t>(), 0) << "nothing signed";
  EXPECT_FALSE(fs::exists(market_.dir() / "state" / "quarnel" / "payments.jsonl"))
      << "no fallback to the local journal file";
}

// The connection is lost after the paid request went out: the database ends every
// session that records an outcome. The attempt stays "sent" (counted as spent) and
// the caller has the recovery facts.
TEST_F(FleetTest, AnOutcomeTheCliCannotRecordLeavesTheAttemptSent) {
  // The tables exist from here on (a listing only reads: it makes none).
  ASSERT_TRUE(quarnel::journal::openPostgresJournal(plain_, "setup", "p", "h"));
  ASSERT_EQ(fleetRows().size(), 0u);
  ASSERT_EQ(pg_.sql("fleet", R"sql(
CREATE FUNCTION lose_connection() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$
BEGIN
  IF NEW.state <> 'sent' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER lose_connection BEFORE INSERT ON quarnel_payments
  FOR EACH ROW EXECUTE FUNCTION lose_connection();
)sql").rfind("ERROR", 0), std::string::npos);

  ASSERT_TRUE(market_.control("POST", "/_demo/mode", R"({"mode": "no-settlement"})").is_object());
  std::vector<std::string> words = cliCall(1);
  words.insert(words.end(), {"--idempotency-key", "fleet-recover-1", "--journal", plain_});
  const auto failed = cli(words);
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_THAT(failed.err, HasSubstr("\nthe payment may already have been made; idempotency key "
                                    "fleet-recover-1; retry only with this idempotency key"));
  const json::array rows = fleetRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(str(rows[0], "state"), "sent");
  EXPECT_EQ(str(rows[0], "idempotencyKey"), "fleet-recover-1");
}

}  // namespace
