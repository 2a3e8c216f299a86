// The payment journal: a durable record of every paid attempt, kept by the programs
// (the library writes no files). Each attempt is recorded as "sent" before its paid
// request goes out, and again when it ends; the latest record of an attempt is its
// state. The journal never holds a key or a signature.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/base/error.h"

namespace quarnel::journal {

// "sent": the paid request may have gone out and its outcome is not known yet (counts
// as spent); "settled" and "failed": its outcome; "refused": stopped before signing;
// "expired": the chain shows that its authorisation was never used and no longer can
// be (nothing was paid, nothing is counted).
enum class State { Sent, Settled, Failed, Refused, Expired };
// The word of a state as the journal writes it: "sent", "settled", "failed", "refused",
// "expired".
[[nodiscard]] std::string_view stateName(State state);

// One record of one paid attempt.
struct Entry {
  std::string Time;            // RFC 3339 in UTC, when this record was made
  std::string AttemptID;       // the same for every record of one attempt
  std::string ServiceRef;      // "slug@version"
  std::string Amount;          // atomic units, as text
  std::string Asset;
  std::string Network;
  std::string PayTo;
  std::string IdempotencyKey;
  journal::State State = journal::State::Sent;
  std::string Transaction;  // when a settlement report was read
  std::string OrderID;      // when the service gave one
  std::string Reason;       // why it failed or was refused
  // The signed authorisation, recorded once it is signed and before the paid request
  // goes out, so that its outcome can be read from the chain later.
  std::string Payer{};           // the authoriser's address
  std::string Nonce{};           // EIP-3009: 0x and 64 hex digits; Permit2: decimal
  std::string ValidBefore{};     // Unix seconds, decimal (Permit2: its deadline)
  std::string TransferMethod{};  // "eip3009" or "permit2"
  // What the chain showed when it was last read: "settled" (Transaction and Block
  // tell where), "unused" (not used yet, usable until ValidBefore) or "expired".
  std::string ChainState{};
  std::string Block{};  // decimal block number of the settlement on chain
};

// A journal shared by every process of one user (or of a fleet) that names it. Every
// implementation lets any number of threads and processes use it at once.
class Journal {
 public:
  virtual ~Journal() = default;

  // Admits one new attempt: under the journal's lock, which every process sharing the
  // journal respects, reads the current state of every attempt, calls `check` with
  // it, and records `entry` only when `check` succeeds; its error is returned as is.
  // The record is on durable storage before this returns. Errors: the journal's own
  // (it cannot be read, locked or written), or that of `check`. An empty `check`
  // admits every attempt.
  using Check = std::function<Result<void>(const std::vector<Entry>& attempts)>;
  [[nodiscard]] virtual Result<void> admit(const Entry& entry, const Check& check) = 0;

  // Records a later state of an attempt (or a refusal); durable before it returns.
  // Nothing is checked: an entry whose attempt was never admitted is recorded as it is.
  [[nodiscard]] virtual Result<void> record(const Entry& entry) = 0;

  // The latest state of each attempt, oldest first; those whose first record is at or
  // after `since` when given. Lines that are not records, or have no attempt id, are
  // skipped. Errors: the journal cannot be read.
  [[nodiscard]] virtual Result<std::vector<Entry>> attempts(
      std::optional<std::chrono::system_clock::time_point> since) const = 0;
};

// $XDG_STATE_HOME/quarnel/payments.jsonl, with $HOME/.local/state when XDG_STATE_HOME
// is unset or not absolute. Nothing is created. Error: "cannot place the payment
// journal: neither XDG_STATE_HOME nor HOME is an absolute path".
// Thread safety: reads the environment (getenv), so not while another thread changes it.
[[nodiscard]] Result<std::filesystem::path> defaultJournalPath();

// The journal of one file of JSON lines (mode 0600, its folder made 0700 when
// missing), locked with flock across processes and threads. Nothing is touched until
// the first operation: a journal that cannot be written fails its admit() and
// record(); one that does not exist yet has no attempts. Each record is one line
// written with one write(2) on a descriptor opened with O_APPEND, then fsync(2); a
// line left unfinished by a crash is ended first. An operation's system errors read
// "payment journal <path>: <step>: <strerror text>", step one of "create folder",
// "open", "lock", "stat", "read", "write", "fsync".
// Errors: "payment journal path must be absolute: %s".
[[nodiscard]] Result<std::unique_ptr<Journal>> openFileJournal(const std::filesystem::path& path);

// A journal that fails every operation with `why` (for instance when no journal path
// can be found): a paid call observed through it is refused before signing.
[[nodiscard]] std::unique_ptr<Journal> unavailableJournal(Error why);

// Thread safety of the functions below: each is pure.

// The JSON line of one record (without its line feed): one compact object with the
// keys time, attemptId, serviceRef, amount, asset, network, payTo, idempotencyKey and
// state always, then transaction, orderId, reason, payer, nonce, validBefore,
// transferMethod, chainState and block when not empty.
[[nodiscard]] std::string encodeEntry(const Entry& entry);
// The record of a line. A key that is missing or not a string reads as empty. Errors:
// "payment journal line is not a JSON object"; "payment journal line has an unknown
// state: <state>". The journal's reader skips such lines.
[[nodiscard]] Result<Entry> decodeEntry(std::string_view line);

// RFC 3339 in UTC with milliseconds ("2025-01-02T03:04:05.678Z"); finer parts of the
// time are dropped.
[[nodiscard]] std::string formatTime(std::chrono::system_clock::time_point time);
// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (digits after the
// third are dropped) and "Z". Errors: "time is not RFC 3339: <text>" when the date
// and time do not read; "time is not RFC 3339 in UTC: <text>" when anything but "Z"
// follows them.
[[nodiscard]] Result<std::chrono::system_clock::time_point> parseTime(std::string_view text);

// a + b for amounts in atomic units as the journal keeps them: non-negative base-10
// integer text of any length. The sum has no leading zeros ("0" for zero).
// Precondition: a and b hold only the digits 0-9 (empty reads as zero); nothing
// checks it.
[[nodiscard]] std::string addAtomic(std::string_view a, std::string_view b);

}  // namespace quarnel::journal
