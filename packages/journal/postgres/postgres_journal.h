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
inline constexpr int kPostgresSchemaVersion = 4;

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
  // The budget key's attempts whose latest record names this journal's profile and host.
  [[nodiscard]] Result<std::vector<Entry>> ownAttempts(
      std::optional<std::chrono::system_clock::time_point> since) const override;
  // Reservations are rows of quarnel_reservations, leased in the database's time.
  [[nodiscard]] bool leasesReservations() const override { return true; }
  [[nodiscard]] Result<void> reserve(const Entry& entry, std::chrono::seconds lease,
                                     const Check& check) override;
  [[nodiscard]] Result<void> admitReserved(const Entry& entry, const Check& check) override;
  [[nodiscard]] Result<void> release(std::string_view attemptID) override;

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

// Whether openPostgresJournal may create and migrate the tables (ReadWrite), or only
// reads what is there (ReadOnly: a database without the tables has no attempts, and
// one of a newer schema is refused; for listings).
enum class Access { ReadWrite, ReadOnly };

// Opens the journal at `url`, a libpq connection string ("postgresql://user@host/db"
// or "host=... dbname=..."); the password comes from the usual libpq sources
// (~/.pgpass, PGPASSFILE, PGPASSWORD) or the string itself. On each new connection
// creates or migrates the tables (quarnel_schema_version, quarnel_budget_keys,
// quarnel_payments, quarnel_reservations) in the first schema of the search path: CREATE on that schema is
// needed once; later, reading and writing those tables is enough. Records made
// through the journal carry `budgetKey`, `profile` and `host`.
// Errors (the URL is always shown as parseConnectionString's Shown; a string that
// libpq cannot parse is refused with parseConnectionString's error before connecting):
//   "payment journal database %s could not be reached: %s" (cannot connect)
//   "payment journal database %s: %s" (a statement failed, or libpq.so.5, loaded on
//    the first open, cannot be loaded)
//   "payment journal database %s has schema version %d; this quarnel knows up to %d
//    (upgrade quarnel)"
//   "payment journal budget key must not be empty"
[[nodiscard]] Result<std::unique_ptr<PostgresJournal>> openPostgresJournal(
    std::string_view url, std::string_view budgetKey, std::string_view profile,
    std::string_view host, Connect when = Connect::Now, Access access = Access::ReadWrite);

// A connection string as libpq reads it (PQconninfoParse, libpq loaded on first use).
struct ConnectionString {
  // The key=value form of every setting it names except the password and the other
  // settings libpq marks secret (sslpassword), in libpq's order: "user=u host=h
  // dbname=fleet". Errors and listings show this, never the string as given.
  std::string Shown;
  bool HasPassword = false;  // it names a non-empty password
};
// Errors: libpq cannot be loaded; "the payment journal connection string does not read
// as a libpq URL or key=value list (it is not shown: it may hold a password)" (libpq's
// own message is dropped, as it may quote the password).
[[nodiscard]] Result<ConnectionString> parseConnectionString(std::string_view url);

// What is shown of a connection string that cannot be parsed.
inline constexpr std::string_view kConnectionStringNotShown = "(connection string not shown)";

// parseConnectionString(url)'s Shown, or kConnectionStringNotShown when it fails.
[[nodiscard]] std::string redactConnectionString(std::string_view url);

}  // namespace quarnel::journal
