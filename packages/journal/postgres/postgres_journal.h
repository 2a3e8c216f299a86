// The payment journal of a fleet: one PostgreSQL database shared by every agent on
// every machine, so that one budget and one record of what was paid hold across all
// of them. Each record also names its budget key, the profile that made it and the
// host it was made on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/base/error.h"
#include "quarnel/journal/journal.h"

namespace quarnel::journal {

// The schema version this program writes and reads. A database at a newer version is
// refused; an older one is brought up to this one on open.
inline constexpr int kPostgresSchemaVersion = 3;

// The latest state of one attempt as the fleet listing shows it.
struct FleetEntry {
  Entry Latest;
  std::string BudgetKey;
  std::string Profile;
  std::string Host;
};

// A journal kept in PostgreSQL. `admit` runs in one transaction that first locks the
// budget key's row (SELECT ... FOR UPDATE), so every process admitting against the same
// budget key waits for the one before it to commit or roll back; the check sees every
// attempt committed before it. `attempts` returns the attempts of this budget key
// only. One connection per journal, guarded by a mutex; a connection found broken is
// opened again on the next use (an operation that fails on a broken connection before
// it has changed anything is tried once more on a new one). An empty check admits.
class PostgresJournal : public Journal {
 public:
  ~PostgresJournal() override;

  [[nodiscard]] Result<void> admit(const Entry& entry, const Check& check) override;
  [[nodiscard]] Result<void> record(const Entry& entry) override;
  [[nodiscard]] Result<std::vector<Entry>> attempts(
      std::optional<std::chrono::system_clock::time_point> since) const override;

  // The latest state of each attempt of every budget key, oldest first; those whose
  // first record is at or after `since` when given.
  [[nodiscard]] Result<std::vector<FleetEntry>> fleetAttempts(
      std::optional<std::chrono::system_clock::time_point> since) const;

  // Made by openPostgresJournal.
  struct Impl;
  explicit PostgresJournal(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// When openPostgresJournal first connects: at once (its errors are returned), or on
// the journal's first operation (whose errors they become; a program that starts
// before its database does so without a journal error).
enum class Connect { Now, OnFirstUse };

// Opens the journal at `url`, a libpq connection string ("postgresql://user@host/db"
// or "host=... dbname=..."); the password comes from the usual libpq sources
// (~/.pgpass, PGPASSFILE, PGPASSWORD) or the string itself. On each new connection
// creates or migrates the tables (quarnel_schema_version, quarnel_budget_keys,
// quarnel_payments) in the first schema of the search path: CREATE on that schema is
// needed once; later, reading and writing those tables is enough. Records made
// through the journal carry `budgetKey`, `profile` and `host`.
// Errors (the URL is always shown through redactConnectionString):
//   "payment journal database %s could not be reached: %s" (cannot connect)
//   "payment journal database %s: %s" (a statement failed, or libpq.so.5, loaded on
//    the first open, cannot be loaded)
//   "payment journal database %s has schema version %d; this quarnel knows up to %d
//    (upgrade quarnel)"
//   "payment journal budget key must not be empty"
[[nodiscard]] Result<std::unique_ptr<PostgresJournal>> openPostgresJournal(
    std::string_view url, std::string_view budgetKey, std::string_view profile,
    std::string_view host, Connect when = Connect::Now);

// The connection string with its password removed: the password of a URL's user
// information ("postgresql://u:pw@h" becomes "postgresql://u@h"), a "password"
// parameter of a URL's query, and a password=... pair of the key=value form.
[[nodiscard]] std::string redactConnectionString(std::string_view url);

}  // namespace quarnel::journal
