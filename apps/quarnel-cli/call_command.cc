// quarnel call: quote a service, confirm the payment at the terminal, then pay for one
// call within the hard limit and print its result.
#include "call_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "commands.h"
#include "output.h"
#include "payment_journal.h"
#include "quarnel/journal/payment_recorder.h"
#include "quarnel/json/decode.h"
#include "quarnel/sdk/known_tokens.h"
#include "quarnel/base/text.h"
#include "quarnel/sdk/http_trace.h"
#include "quarnel/sdk/signer.h"
#include "terminal.h"

namespace quarnel::cli {
namespace {

constexpr std::string_view kCallUsage =
    "usage: quarnel call <serviceRef> --max-amount-atomic <amount> [--file field=path]";

std::string_view stageName(CallStage stage) {
  switch (stage) {
    case CallStage::CatalogueRead: return "catalogue read";
    case CallStage::ChallengeReceived: return "challenge received";
    case CallStage::Authorizing: return "authorizing";
    case CallStage::PaymentSigned: return "payment signed";
    case CallStage::PaidRequestSent: return "paid request sent";
    case CallStage::Settled: return "settled";
    case CallStage::Failed: return "failed";
  }
  return "unknown";
}

// With QUARNEL_DEBUG set, an observer that writes each stage of the paid call to the
// error stream, as "debug: call: <stage> at <ms> ms" timed from `start`; otherwise none.
// It refuses nothing.
CallObserver debugStageTrace(std::ostream& errors, std::chrono::steady_clock::time_point start) {
  const char* debug = std::getenv("QUARNEL_DEBUG");
  if (debug == nullptr || !DebugTraceRequested(debug)) return {};
  return [&errors, start](const CallEvent& event) -> Result<void> {
    const std::chrono::duration<double, std::milli> since =
        std::chrono::steady_clock::now() - start;
    char at[32];
    std::snprintf(at, sizeof at, "%.1f", since.count());
    errors << "debug: call: " << stageName(event.Stage) << " at " << at << " ms\n" << std::flush;
    return {};
  };
}

// The whole file; the error is the system's text.
Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return fail(path + ": " + std::strerror(code));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// A catalogue text as the confirmation question shows it: in the quoted form when it
// holds a character that is not printable, so that control or bidirectional
// characters from the marketplace cannot redraw the question.
std::string shown(std::string_view text) { return printableOrQuoted(text); }

// The question names USDC whatever the token; a token that is not the known USDC of
// the network is named on a line of its own before it.
Result<void> warnOfUnknownToken(const App& app, const Quote& quote) {
  if (isKnownUSDC(quote.Network, quote.Asset)) return {};
  return writeText(app.stderr_, "Warning: the token " + shown(quote.Asset) +
                                    " is not the known USDC contract of " +
                                    shown(quote.Network) +
                                    "; the amount is counted in that token's units\n");
}

// Asks at the terminal whether to pay the quoted amount; only y or yes confirm.
Result<void> confirmPayment(const App& app, const Quote& quote) {
  if (!isTerminal(app.stdinFd)) {
    return fail(
        "interactive confirmation is unavailable; rerun with --yes after reviewing `quarnel "
        "quote`");
  }
  QUARNEL_TRY(warnOfUnknownToken(app, quote));
  const std::string question = "Pay " + shown(quote.AmountAtomic) + " " + shown(quote.Symbol) +
                               " on " + shown(quote.Network) + " to call " +
                               shown(quote.ProductName) + "? [y/N] ";
  QUARNEL_TRY(writeText(app.stderr_, question));
  QUARNEL_TRY(const std::string answer, readLine(app.stdinFd));
  const std::string decided = toLower(trimSpace(answer));
  if (decided != "y" && decided != "yes") return fail("payment cancelled");
  return {};
}

}  // namespace

Result<void> FileBindings::set(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return fail("--file must use field=/path form");
  const std::string field(trimSpace(text.substr(0, eq)));
  const std::string path(trimSpace(text.substr(eq + 1)));
  if (field.empty() || path.empty()) return fail("--file must use field=/path form");
  if (bindings_.contains(field)) {
    return fail("file field " + quote(field) + " was provided more than once");
  }
  bindings_.emplace(field, path);
  return {};
}

std::string FileBindings::string() const {
  std::string text;
  for (const auto& [field, path] : bindings_) {
    if (!text.empty()) text += ',';
    text += field + "=" + path;
  }
  return text;
}

Result<boost::json::object> requestParams(std::string_view data, std::string_view dataFile) {
  const bool fromFile = !isBlank(dataFile);
  const std::string_view inlineData = trimSpace(data);
  if (fromFile && !inlineData.empty() && inlineData != "{}") {
    return fail("--data and --data-file cannot be used together");
  }
  std::string document(data);
  if (fromFile) {
    auto bytes = readWholeFile(std::string(dataFile));
    if (!bytes) return fail(Error::wrap("read --data-file: ", bytes.error()));
    document = std::move(*bytes);
  }
  auto value = parseJson(document);
  if (!value || !value->is_object()) return fail("request data must be a JSON object");
  return std::move(value->get_object());
}

Result<void> callCommand(const App& app, const Invocation& in) {
  const auto started = std::chrono::steady_clock::now();
  if (in.args.empty()) return fail(std::string(kCallUsage));
  const std::string& serviceRef = in.args[0];

  FlagSet flags("call", app.stderr_);
  std::string data, dataFile, maxAmount, idempotencyKey;
  bool yes = false;
  FileBindings files;
  flags.stringVar(&data, "data", "{}", "request parameters as a JSON object");
  flags.stringVar(&dataFile, "data-file", "", "read request parameters from a JSON file");
  flags.stringVar(&maxAmount, "max-amount-atomic", "", "hard payment limit in atomic units");
  flags.stringVar(&idempotencyKey, "idempotency-key", "",
                  "stable 8-128 character request identifier");
  flags.boolVar(&yes, "yes", false, "skip the terminal confirmation; spend limit still applies");
  flags.var(&files, "file", "file binding in field=/path form; repeatable");
  journal::JournalOptions journalOptions;
  journal::addJournalOptions(
      flags, journalOptions,
      "record the payment in this PostgreSQL journal (postgresql://user@host/db) shared by a "
      "fleet of agents; default $QUARNEL_JOURNAL, else the local journal file",
      "the budget key under which a --journal database records the payment (default the "
      "profile)");
  QUARNEL_TRY(flags.parse(std::vector<std::string>(in.args.begin() + 1, in.args.end())));
  QUARNEL_TRY(journal::checkJournalArgument(journalOptions));
  if (!flags.args().empty()) return fail("unexpected call arguments: " + joinWords(flags.args()));
  if (isBlank(maxAmount)) return fail("--max-amount-atomic is required");

  QUARNEL_TRY(boost::json::object params, requestParams(data, dataFile));
  // The keyring connection opens while the catalogue is read and the payment confirmed;
  // the key is read by the paid call, after its checks.
  const KeyringWarmUp keyringWarmUp = KeyringWarmUp::start();
  QUARNEL_TRY(Quote quoted, in.client->QuoteService(in.ctx, serviceRef));
  if (!yes) {
    QUARNEL_TRY(confirmPayment(app, quoted));
  }
  // Nothing has been paid before this point. The call pays only the terms quoted here,
  // and every paid attempt is in the payment journal before its paid request goes out:
  // a journal that cannot be written (a fleet database that cannot be reached) refuses
  // the call before anything is signed.
  const std::shared_ptr<journal::Journal> journal =
      journal::openPaymentJournal(journal::journalSetting(journalOptions, in.profile));
  CallOptions options{.ServiceRef = serviceRef,
                      .Parameters = std::move(params),
                      .Files = files.bindings(),
                      .MaxAmountAtomic = maxAmount,
                      .IdempotencyKey = idempotencyKey,
                      .Expected = std::move(quoted),
                      .Observer = journal::recordingObserver(
                          journal, {}, debugStageTrace(app.stderr_, started),
                          !isBlank(idempotencyKey))};
  QUARNEL_TRY(const auto result, in.client->CallService(in.ctx, options));
  return writeJSON(app.stdout_, result);
}

}  // namespace quarnel::cli
