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
#include <vector>

#include "quarnel/error.h"

namespace quarnel::journal {

// "sent": the paid request may have gone out and its outcome is not known yet (counts
// as spent); "settled" and "failed": its outcome; "refused": stopped before signing.
enum class State { Sent, Settled, Failed, Refused };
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
};

// A journal shared by every process of one user (or of a fleet) that names it.
class Journal {
 public:
  virtual ~Journal() = default;

  // Admits one new attempt: under the journal's lock, which every process sharing the
  // journal respects, reads the current state of every attempt, calls `check` with
  // it, and records `entry` only when `check` succeeds; its error is returned as is.
  // The record is on durable storage before this returns.
  using Check = std::function<Result<void>(const std::vector<Entry>& attempts)>;
  [[nodiscard]] virtual Result<void> admit(const Entry& entry, const Check& check) = 0;

  // Records a later state of an attempt (or a refusal); durable before it returns.
  [[nodiscard]] virtual Result<void> record(const Entry& entry) = 0;

  // The latest state of each attempt, oldest first; those whose first record is at or
  // after `since` when given.
  [[nodiscard]] virtual Result<std::vector<Entry>> attempts(
      std::optional<std::chrono::system_clock::time_point> since) const = 0;
};

// $XDG_STATE_HOME/quarnel/payments.jsonl, with ~/.local/state when XDG_STATE_HOME is
// unset or not absolute.
[[nodiscard]] Result<std::filesystem::path> defaultJournalPath();

// The journal of one file of JSON lines (mode 0600, its folder made 0700 when
// missing), locked with flock across processes and threads.
[[nodiscard]] Result<std::unique_ptr<Journal>> openFileJournal(const std::filesystem::path& path);

}  // namespace quarnel::journal
