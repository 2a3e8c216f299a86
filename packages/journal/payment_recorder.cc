/*
 * Turns the stages of one paid call into journal entries that share an attempt id. On Authorizing
 * the observer builds an entry, has the journal admit it and then asks the next observer; on
 * PaidRequestSent it adds the authorisation's fields, and on Settled or Failed it records the
 * outcome. The entry lives in a shared Attempt between stages, so an observer follows one call at
 * a time, and later stages record nothing unless an entry was admitted and kept.
 */
#include "quarnel/journal/payment_recorder.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <utility>

namespace quarnel::journal {
namespace {

// The entry of the attempt in progress, shared by the copies of one observer.
struct Attempt {
  // Empty until the journal admits the attempt, and emptied again if the next observer refuses it.
  std::optional<Entry> entry;
};

// The terms of the requirement being paid, its amount as the value that is signed
// (canonical digits: "+2500" is recorded "2500"). An amount that does not read refuses
// the call: the journal never holds a payment it could not count.
Result<Entry> termsOf(const CallEvent& event) {
  Result<AtomicAmount> amount = AtomicAmount::parse(event.Amount);
  if (!amount) return fail(Error::wrap("recording the payment: ", amount.error()));
  Entry entry;
  entry.ServiceRef = event.ServiceRef;
  entry.Amount = std::string(amount->digits());
  entry.Asset = event.Asset;
  entry.Network = event.Network;
  entry.PayTo = event.PayTo;
  entry.IdempotencyKey = event.IdempotencyKey;
  return entry;
}

std::string now() { return formatTime(std::chrono::system_clock::now()); }


}  // namespace

// Fills the caller's entry in place, so the outcome recorded later carries the same payer, nonce
// and expiry; refuseRetryOfUnresolved needs that ValidBefore. If the write fails, a Refused record
// is tried under the same id, its own result is dropped, and the first error is returned.
Result<void> recordAuthorization(Journal& journal, Entry& entry, const CallEvent& event) {
  entry.Payer = event.Payer;
  entry.Nonce = event.Nonce;
  entry.ValidBefore = event.ValidBefore;
  entry.TransferMethod = event.TransferMethod;
  entry.Time = now();
  auto recorded = journal.record(entry);
  if (recorded) return {};
  Entry refused = entry;
  refused.Time = now();
  refused.State = State::Refused;
  refused.Reason = recorded.error().text();
  (void)journal.record(refused);
  return recorded;
}

// An attempt blocks a retry while its authorisation can still be used. With ValidBefore "1000", a
// retry is refused at second 999 and let through at second 1000.
Result<void> refuseRetryOfUnresolved(const std::vector<Entry>& attempts,
                                     std::string_view idempotencyKey,
                                     std::chrono::system_clock::time_point now) {
  const auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const Entry& e : attempts) {
    // An empty key matches nothing; otherwise all attempts without a key would block one another.
    if (e.IdempotencyKey != idempotencyKey || idempotencyKey.empty()) continue;
    // Failed counts as unresolved too: a call can fail after its authorisation was sent, so the
    // failure alone does not prove that no payment happened.
    if (e.State != State::Sent && e.State != State::Failed) continue;
    std::int64_t validBefore = 0;
    const auto [end, ec] = std::from_chars(e.ValidBefore.data(),
                                           e.ValidBefore.data() + e.ValidBefore.size(), validBefore);
    // On overflow from_chars leaves validBefore at 0, which would look long expired, so the flag
    // keeps such an attempt blocking.
    const bool overflow = ec == std::errc::result_out_of_range;
    if (!overflow && (ec != std::errc() || end != e.ValidBefore.data() + e.ValidBefore.size())) {
      continue;  // no authorisation recorded: nothing says it can still be paid
    }
    if (!overflow && validBefore <= nowSeconds) continue;
    const std::string until =
        overflow ? "a time beyond any date"
                 : formatTime(std::chrono::system_clock::time_point(std::chrono::seconds(validBefore)));
    return fail("payment not retried: attempt " + e.AttemptID + " with idempotency key " +
                e.IdempotencyKey + " may still be paid until " + until +
                "; run `quarnel payments reconcile` to learn its outcome; nothing was signed");
  }
  return {};
}

Result<std::string> newAttemptID() {
  std::uint8_t bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has.
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("could not generate a payment journal attempt id");
    }
    have += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const std::uint8_t b : bytes) {
    // High half first: byte 0xA7 gives "a7", and 16 bytes give 32 digits.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

// Both check and next may be empty, but journal is dereferenced without a test and must not be
// null.
CallObserver recordingObserver(std::shared_ptr<Journal> journal, Journal::Check check,
                               CallObserver next, bool mayBeRetry) {
  auto attempt = std::make_shared<Attempt>();
  return [journal = std::move(journal), check = std::move(check), next = std::move(next),
          attempt, mayBeRetry](const CallEvent& event) -> Result<void> {
    switch (event.Stage) {
      case CallStage::Authorizing: {
        QUARNEL_TRY(Entry entry, termsOf(event));
        QUARNEL_TRY(entry.AttemptID, newAttemptID());
        entry.Time = now();
        entry.State = State::Sent;
        const std::string key = event.IdempotencyKey;
        // A key the library made for this call names no earlier attempt, and without a
        // check the journal need not read its history.
        const Journal::Check guarded =
            !mayBeRetry ? check
                        : [&check, &key](const std::vector<Entry>& attempts) -> Result<void> {
                            // The retry rule comes first, so the caller's check sees only attempts
                            // that already passed it.
                            QUARNEL_TRY(refuseRetryOfUnresolved(
                                attempts, key, std::chrono::system_clock::now()));
                            return check ? check(attempts) : Result<void>{};
                          };
        QUARNEL_TRY(journal->admit(entry, guarded));
        attempt->entry = entry;
        if (!next) return {};
        auto allowed = next(event);
        if (!allowed) {
          // Refused after it was admitted: nothing will be signed, nothing is owed.
          entry.Time = now();
          entry.State = State::Refused;
          entry.Reason = allowed.error().text();
          (void)journal->record(entry);
          // Without this, a later Failed event would record a new outcome over the refusal.
          attempt->entry.reset();
        }
        return allowed;
      }
      case CallStage::PaidRequestSent: {
        if (!attempt->entry) break;
        // An error returns here, before the next observer hears of this stage.
        QUARNEL_TRY(recordAuthorization(*journal, *attempt->entry, event));
        break;
      }
      case CallStage::Settled:
      case CallStage::Failed: {
        if (!attempt->entry) break;  // nothing was admitted: nothing was paid
        // The write of the outcome is best effort: its error is dropped, and the event still goes
        // on to the next observer.
        Entry entry = *attempt->entry;
        entry.Time = now();
        entry.State = event.Stage == CallStage::Settled ? State::Settled : State::Failed;
        entry.Transaction = event.Transaction;
        entry.OrderID = event.OrderID;
        if (event.Stage == CallStage::Failed && event.Failure) entry.Reason = event.Failure->text();
        (void)journal->record(entry);
        break;
      }
      default:
        break;
    }
    if (next) return next(event);
    return {};
  };
}

}  // namespace quarnel::journal
