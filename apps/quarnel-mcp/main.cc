// quarnel-mcp: the paid service marketplace for AI agents, as an MCP server on
// standard input and output. It never accepts a private key: payments are signed with
// the keyring key of its profile, and files are read only below its --file-root
// directories.
//
// Exit status: 0 when the input ends (or for --version and --help), 1 when the client
// cannot be built or serving fails, 2 for an option error.
#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarnel/sdk/client.h"
#include "quarnel/base/env.h"
#include "quarnel/flagset/flagset.h"
#include "quarnel/sdk/http_trace.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"
#include "guards.h"
#include "payment_journal.h"
#include "tools.h"

namespace quarnel {
namespace {

// The repeatable --file-root: each use is trimmed and must not be empty; the roots
// keep their command-line order. They are not checked for existence here.
class stringList final : public FlagValue {
 public:
  explicit stringList(std::vector<std::string>* roots) : roots_(roots) {}

  Result<void> set(std::string_view text) override {
    const std::string_view root = trimSpace(text);
    if (root.empty()) return fail("file root cannot be empty");
    roots_->emplace_back(root);
    return {};
  }

  [[nodiscard]] std::string string() const override {
    std::string joined;
    for (const std::string& root : *roots_) {
      if (!joined.empty()) joined += ':';
      joined += root;
    }
    return joined;
  }

 private:
  std::vector<std::string>* roots_;
};

// With QUARNEL_DEBUG set, an HTTP client that writes a trace of every exchange, its
// secrets removed, to standard error (standard output carries only MCP messages);
// otherwise none, and the library's default applies. Tool calls run at the same time,
// so each exchange's lines are written whole.
std::shared_ptr<const HttpClient> debugHTTPClient() {
  const char* debug = std::getenv("QUARNEL_DEBUG");
  if (debug == nullptr || !DebugTraceRequested(debug)) return nullptr;
  return NewTracingHTTPClient(kDefaultHTTPTimeout, [](const HttpExchangeTrace& trace) {
    static std::mutex lock;
    const std::scoped_lock held(lock);
    std::cerr << FormatHttpTrace(trace) << std::flush;
  });
}

// A repeatable option of guard values, each trimmed and checked by `check`.
class guardList final : public FlagValue {
 public:
  using Check = Result<void> (*)(std::string_view);
  guardList(std::vector<std::string>* items, Check check) : items_(items), check_(check) {}

  Result<void> set(std::string_view text) override {
    const std::string_view item = trimSpace(text);
    QUARNEL_TRY(check_(item));
    items_->emplace_back(item);
    return {};
  }

  [[nodiscard]] std::string string() const override {
    std::string joined;
    for (const std::string& item : *items_) joined += (joined.empty() ? "" : ",") + item;
    return joined;
  }

 private:
  std::vector<std::string>* items_;
  Check check_;
};

Result<void> checkServiceRef(std::string_view ref) {
  const std::size_t at = ref.rfind('@');
  if (ref.empty() || at == 0) return fail("want a service slug or slug@version");
  if (at != std::string_view::npos) {
    Result<std::string> version = guards::parseAtomic(ref.substr(at + 1));
    if (!version || ref.substr(at + 1) != *version) return fail("want a service slug or slug@version");
  }
  return {};
}

Result<void> checkAddress(std::string_view address) {
  const bool hex = address.size() == 42 && address.starts_with("0x") &&
                   address.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (!hex) return fail("want a 0x-prefixed address of 40 hexadecimal digits");
  return {};
}

// An atomic amount option: a positive base-10 integer; unset until given.
class atomicOption final : public FlagValue {
 public:
  explicit atomicOption(std::optional<AtomicAmount>* target) : target_(target) {}
  Result<void> set(std::string_view text) override {
    QUARNEL_TRY(*target_, guards::parseLimit(text));
    return {};
  }
  [[nodiscard]] std::string string() const override {
    return *target_ ? (*target_)->text() : std::string();
  }

 private:
  std::optional<AtomicAmount>* target_;
};

// A count option: a positive integer; 0 (off) until given.
class countOption final : public FlagValue {
 public:
  explicit countOption(std::int64_t* target) : target_(target) {}
  Result<void> set(std::string_view text) override {
    Result<std::string> count = guards::parseAtomic(text);
    if (!count || count->size() > 9) return fail("want a positive whole number below 10^9");
    *target_ = std::stoll(*count);
    return {};
  }
  [[nodiscard]] std::string string() const override {
    return *target_ > 0 ? std::to_string(*target_) : "";
  }

 private:
  std::int64_t* target_;
};

class windowOption final : public FlagValue {
 public:
  explicit windowOption(guards::Window* target) : target_(target) {}
  Result<void> set(std::string_view text) override {
    QUARNEL_TRY(*target_, guards::parseWindow(text));
    return {};
  }
  [[nodiscard]] std::string string() const override { return target_->Text; }

 private:
  guards::Window* target_;
};

// The operator guards, all off until given.
void guardOptions(FlagSet& flags, guards::Config& config, std::vector<std::unique_ptr<FlagValue>>& values) {
  const auto add = [&](std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
    flags.var(value.get(), std::move(name), std::move(usage));
    values.push_back(std::move(value));
  };
  add(std::make_unique<atomicOption>(&config.MaxAmountPerCall), "max-amount-atomic-per-call",
      "refuse a paid call whose catalog price exceeds this many atomic units");
  add(std::make_unique<atomicOption>(&config.Budget), "budget-atomic",
      "refuse a paid call that would take the payments of the --budget-window over this many "
      "atomic units (counted from the payment journal)");
  add(std::make_unique<windowOption>(&config.BudgetWindow), "budget-window",
      "the rolling window of --budget-atomic and --pause-after-failures, e.g. 90m, 24h, 7d");
  add(std::make_unique<guardList>(&config.AllowServices, checkServiceRef), "allow-service",
      "pay only this service (slug or slug@version); repeatable");
  add(std::make_unique<guardList>(&config.AllowPayTo, checkAddress), "allow-pay-to",
      "pay only this receiver address; repeatable");
  add(std::make_unique<guardList>(&config.AllowAssets, checkAddress), "allow-asset",
      "pay only in this token (contract address); repeatable; with an amount guard and none "
      "given, only the network's known USDC");
  add(std::make_unique<countOption>(&config.MaxPaidCallsPerMinute), "max-paid-calls-per-minute",
      "refuse paid calls beyond this many in the last minute");
  add(std::make_unique<countOption>(&config.PauseAfterFailures), "pause-after-failures",
      "refuse paid calls to a service after this many consecutive failed paid attempts to it");
  add(std::make_unique<atomicOption>(&config.ConfirmAbove), "confirm-above-atomic",
      "ask the user through the MCP client before paying more than this many atomic units");
}

// A fatal message: the error's text as one line, nothing else.
int fatal(const Error& error) {
  std::cerr << error.text() << '\n' << std::flush;
  return 1;
}

int run(const std::vector<std::string>& args) {
  std::string baseURL;
  std::string profile;
  bool version = false;
  std::vector<std::string> fileRoots;
  stringList roots(&fileRoots);

  FlagSet flags("quarnel-mcp", std::cerr);
  flags.stringVar(&baseURL, "base-url", envOr("QUARNEL_BASE_URL", kDefaultBaseURL),
                  "Marketplace API base URL");
  flags.stringVar(&profile, "profile", envOr("QUARNEL_PROFILE", kDefaultProfile),
                  "local signer profile");
  flags.boolVar(&version, "version", false, "print version and exit");
  flags.var(&roots, "file-root",
            "directory the MCP server may read for file inputs; repeatable");
  journal::JournalOptions journalOptions;
  journal::addJournalOptions(
      flags, journalOptions,
      "keep the payment journal, budget and rate limit in this PostgreSQL database "
      "(postgresql://user@host/db), shared by every server that names it; default "
      "$QUARNEL_JOURNAL, else the local journal file",
      "the name under which servers sharing a --journal database share one budget and rate "
      "limit (default the profile)");
  guards::Config guardConfig;
  std::vector<std::unique_ptr<FlagValue>> guardValues;
  guardOptions(flags, guardConfig, guardValues);
  if (Result<void> parsed = flags.parse(args); !parsed) {
    // The reader has already written its message and the usage listing.
    return parsed.error().is(ErrHelp) ? 0 : 2;
  }

  if (Result<void> checked = journal::checkJournalArgument(journalOptions); !checked) {
    return fatal(checked.error());
  }

  if (version) {
    std::cout << kServerVersion << '\n' << std::flush;
    return std::cout ? 0 : 1;
  }

  Result<Client> client = NewClient(ClientOptions{.BaseURL = baseURL,
                                                  .Http = debugHTTPClient(),
                                                  .TimeLimit = kDefaultHTTPTimeout,
                                                  .Profile = profile,
                                                  .FileRoots = std::move(fileRoots),
                                                  .RestrictFiles = true,
                                                  .Signer = nullptr});
  if (!client) return fatal(client.error());
  // One payment journal for the process: every paid attempt is recorded in it, and the
  // guards' budget and pauses count from it.
  // The fleet's journal is connected on first use, so the catalogue tools work while
  // the database is down.
  const journal::JournalSetting setting = journal::journalSetting(journalOptions, profile);
  if (!setting.Url.empty()) guardConfig.FleetBudgetKey = setting.BudgetKey;
  // A reservation outlives the catalogue read and the unpaid request of its call, each
  // bounded by the HTTP time limit, with the same again for the signer.
  guardConfig.ReservationLease = 3 * kDefaultHTTPTimeout;
  const std::shared_ptr<journal::Journal> journal = journal::openPaymentJournal(setting);
  std::shared_ptr<guards::Guards> guards;
  if (guardConfig.any()) {
    guards = std::make_shared<guards::Guards>(std::move(guardConfig), journal);
  }
  Result<mcp::Server> server = newServer(*client, guards, journal);
  if (!server) return fatal(server.error());
  if (Result<void> served = server->serve(Context::background(), 0, 1); !served) {
    return fatal(served.error());
  }
  return 0;
}

}  // namespace
}  // namespace quarnel

namespace {

// glibc gives each thread that allocates an arena of its own, up to eight per core, and an
// arena keeps the pages of its largest moment: every worker that has served a catalogue
// read would hold that much for the rest of the session. One arena per core keeps the
// workers' memory close to what is in flight, and requests beyond the cores wait for a
// core anyway. An operator's own MALLOC_ARENA_MAX or glibc.malloc.arena_max wins.
void boundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::string_view(tunables).find("arena_max") != std::string_view::npos) {
    return;
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  (void)mallopt(M_ARENA_MAX, static_cast<int>(cores));
}

}  // namespace

int main(int argc, char** argv) {
  boundMallocArenas();
  // A client that goes away must end serving with a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // MCP clients start their servers without the session bus in the environment.
  (void)quarnel::UseUserSessionBus();
  return quarnel::run(std::vector<std::string>(argv + 1, argv + argc));
}
