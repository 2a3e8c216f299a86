#include "quarnel/journal/payment_recorder.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

namespace quarnel::journal {
namespace {

// The entry of the attempt in progress, shared by the copies of one observer.
struct Attempt {
  std::optional<Entry> entry;
};

Entry termsOf(const CallEvent& event) {
  Entry entry;
  entry.ServiceRef = event.ServiceRef;
  entry.Amount = event.Amount;
  entry.Asset = event.Asset;
  entry.Network = event.Network;
  entry.PayTo = event.PayTo;
  entry.IdempotencyKey = event.IdempotencyKey;
  return entry;
}

std::string now() { return formatTime(std::chrono::system_clock::now()); }

// Records the signed authorisation beside the "sent" attempt, durably and before the
// paid request goes out; when it cannot be, the paid request is not sent and the
// attempt is recorded "refused" where the journal still takes it.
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

}  // namespace

Result<std::string> newAttemptID() {
  std::uint8_t bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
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
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

CallObserver recordingObserver(std::shared_ptr<Journal> journal, Journal::Check check,
                               CallObserver next) {
  auto attempt = std::make_shared<Attempt>();
  return [journal = std::move(journal), check = std::move(check), next = std::move(next),
          attempt](const CallEvent& event) -> Result<void> {
    switch (event.Stage) {
      case CallStage::Authorizing: {
        Entry entry = termsOf(event);
        QUARNEL_TRY(entry.AttemptID, newAttemptID());
        entry.Time = now();
        entry.State = State::Sent;
        QUARNEL_TRY(journal->admit(entry, check));
        attempt->entry = entry;
        if (!next) return {};
        auto allowed = next(event);
        if (!allowed) {
          // Refused after it was admitted: nothing will be signed, nothing is owed.
          entry.Time = now();
          entry.State = State::Refused;
          entry.Reason = allowed.error().text();
          (void)journal->record(entry);
          attempt->entry.reset();
        }
        return allowed;
      }
      case CallStage::PaymentSigned: {
        if (!attempt->entry) break;
        QUARNEL_TRY(recordAuthorization(*journal, *attempt->entry, event));
        break;
      }
      case CallStage::Settled:
      case CallStage::Failed: {
        if (!attempt->entry) break;  // nothing was admitted: nothing was paid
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
