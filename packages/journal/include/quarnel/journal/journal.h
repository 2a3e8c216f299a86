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
#include "quarnel/sdk/amount.h"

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

  // attempts(), limited to those this program's profile made on this host, for what an
  // agent may be shown of a journal shared with others. Default: attempts() (a journal
  // file is one user's).
  [[nodiscard]] virtual Result<std::vector<Entry>> ownAttempts(
      std::optional<std::chrono::system_clock::time_point> since) const {
    return attempts(since);
  }

  // Leased reservations: a hold on the budget taken before a paid call contacts its
  // service, seen by every process and host that shares the journal. A journal that
  // keeps none (the default; only the fleet's does) answers false, and its callers
  // hold reservations in their own process.
  [[nodiscard]] virtual bool leasesReservations() const { return false; }
  // Under the journal's lock, drops lapsed reservations, calls `check` with the current
  // attempts followed by every live reservation shown as a "sent" entry, and when it
  // succeeds holds `entry` (named by its AttemptID) for `lease`. Default: fails.
  [[nodiscard]] virtual Result<void> reserve(const Entry& entry, std::chrono::seconds lease,
                                             const Check& check);
  // admit() that, in the same locked transaction, first drops the reservation of
  // entry.AttemptID: the reservation becomes the "sent" record. Default: admit().
  [[nodiscard]] virtual Result<void> admitReserved(const Entry& entry, const Check& check);
  // Drops the reservation of `attemptID`; nothing when there is none. Default: nothing.
  [[nodiscard]] virtual Result<void> release(std::string_view attemptID);

  // How far back the checks of admit() and reserve() need to see: the attempts whose
  // first record is older than `reach` may be left out, so that a journal reads only
  // that part of its history under its lock. Unset: every attempt. Set it before the
  // journal is used by other threads.
  void setAdmissionReach(std::chrono::seconds reach) { reach_ = reach; }

 protected:
  [[nodiscard]] std::optional<std::chrono::seconds> admissionReach() const { return reach_; }

 private:
  std::optional<std::chrono::seconds> reach_;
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
// Nothing found is trusted blindly: the file and its folder are opened without
// following a symbolic link, and both must belong to this user, the folder writable
// only by its owner and the file private to it; otherwise every operation fails with
// "payment journal <path>: <what is wrong>; refusing to use it" (a symbolic link, a
// file or folder of another user, or its mode with the chmod that mends it).
// A later line never lowers an attempt that ended: a settled one stays settled, a
// failed one becomes only settled, failed again or expired, an expired one only settled.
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

// The amount of a record as a value, read with AtomicAmount::parse, the grammar of
// the amounts that are signed. A record whose amount does not read cannot be counted
// as any sum: callers refuse rather than read it as zero. Error: "payment journal
// attempt <id> has an amount that does not read: <quoted amount>".
[[nodiscard]] Result<AtomicAmount> amountOf(const Entry& entry);

}  // namespace quarnel::journal
