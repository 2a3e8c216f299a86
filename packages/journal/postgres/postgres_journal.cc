#include "postgres_journal.h"

#include "pq_library.h"

#include <array>
#include <functional>
#include <mutex>
#include <utility>

namespace quarnel::journal {
namespace {

struct ResultDeleter {
  const PqLibrary* pq = nullptr;
  void operator()(PGresult* r) const { pq->PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
  const PqLibrary* pq = nullptr;
  void operator()(PGconn* c) const { pq->PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, ConnDeleter>;

std::string_view stateText(State state) {
  switch (state) {
    case State::Sent: return "sent";
    case State::Settled: return "settled";
    case State::Failed: return "failed";
    case State::Refused: return "refused";
    case State::Expired: return "expired";
  }
  return "sent";
}

// An unknown state reads as "sent": its outcome is not known, so it counts as spent.
State stateFromText(std::string_view text) {
  if (text == "settled") return State::Settled;
  if (text == "failed") return State::Failed;
  if (text == "refused") return State::Refused;
  if (text == "expired") return State::Expired;
  return State::Sent;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Each step brings the schema from the version before it to its own (index + 1). A
// released step never changes; a new one is added at the end.
constexpr std::array<std::string_view, kPostgresSchemaVersion> kMigrations = {
    R"sql(
CREATE TABLE quarnel_budget_keys (
  budget_key text PRIMARY KEY
);
CREATE TABLE quarnel_payments (
  id bigserial PRIMARY KEY,
  budget_key text NOT NULL,
  profile text NOT NULL,
  host text NOT NULL,
  recorded_at timestamptz NOT NULL,
  attempt_id text NOT NULL,
  service_ref text NOT NULL,
  amount text NOT NULL,
  asset text NOT NULL,
  network text NOT NULL,
  pay_to text NOT NULL,
  idempotency_key text NOT NULL,
  state text NOT NULL CHECK (state IN ('sent', 'settled', 'failed', 'refused')),
  transaction text NOT NULL,
  order_id text NOT NULL,
  reason text NOT NULL
);
)sql",
    R"sql(
CREATE INDEX quarnel_payments_attempt ON quarnel_payments (budget_key, attempt_id, id);
CREATE INDEX quarnel_payments_time ON quarnel_payments (recorded_at);
)sql",
    R"sql(
CREATE INDEX quarnel_payments_window ON quarnel_payments (budget_key, recorded_at);
CREATE TABLE quarnel_reservations (
  budget_key text NOT NULL,
  attempt_id text NOT NULL,
  service_ref text NOT NULL,
  amount text NOT NULL,
  asset text NOT NULL,
  network text NOT NULL,
  pay_to text NOT NULL,
  reserved_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  PRIMARY KEY (budget_key, attempt_id)
);
)sql",
    R"sql(
ALTER TABLE quarnel_payments DROP CONSTRAINT IF EXISTS quarnel_payments_state_check;
ALTER TABLE quarnel_payments ADD CONSTRAINT quarnel_payments_state_check
  CHECK (state IN ('sent', 'settled', 'failed', 'refused', 'expired'));
ALTER TABLE quarnel_payments
  ADD COLUMN IF NOT EXISTS payer text NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS nonce text NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS valid_before text NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS transfer_method text NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS chain_state text NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS block text NOT NULL DEFAULT '';
)sql",
};

// The latest record of each attempt of budget key $1 (or every key when null) whose
// first record is within the last $2 microseconds by the database's clock (or all when
// null), ordered by the first record. Only the window's records are read (the index on
// budget key and time); an attempt whose first record there is a later state began
// before the window and is left out.
constexpr const char* kLatestSql = R"sql(
SELECT to_char(l.recorded_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
       l.attempt_id, l.service_ref, l.amount, l.asset, l.network, l.pay_to,
       l.idempotency_key, l.state, l.transaction, l.order_id, l.reason,
       l.budget_key, l.profile, l.host, l.payer, l.nonce, l.valid_before,
       l.transfer_method, l.chain_state, l.block
FROM (SELECT DISTINCT ON (budget_key, attempt_id) *,
             min(id) OVER attempt AS first_id,
             first_value(state) OVER (attempt ORDER BY id) AS first_state
      FROM quarnel_payments
      WHERE ($1::text IS NULL OR budget_key = $1::text)
        AND ($2::bigint IS NULL OR
             recorded_at >= now() - $2::bigint * interval '1 microsecond')
      WINDOW attempt AS (PARTITION BY budget_key, attempt_id)
      ORDER BY budget_key, attempt_id, id DESC) l
WHERE $2::bigint IS NULL OR l.first_state IN ('sent', 'refused')
ORDER BY l.first_id
)sql";

// Every record is stamped by the database's clock, whatever the host's says.
constexpr const char* kInsertSql = R"sql(
INSERT INTO quarnel_payments (budget_key, profile, host, recorded_at, attempt_id,
  service_ref, amount, asset, network, pay_to, idempotency_key, state, transaction,
  order_id, reason, payer, nonce, valid_before, transfer_method, chain_state, block)
VALUES ($1, $2, $3, clock_timestamp(), $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14,
  $15, $16, $17, $18, $19, $20)
)sql";

// The latest record of each attempt of budget key $1 among the records of the last $2
// seconds by the database's clock (reading only those, through the index on budget key
// and time), ordered by each attempt's first record there; an attempt whose first
// record there is a later state began before the window and is left out. 
constexpr const char* kWindowSql = R"sql(
SELECT to_char(l.recorded_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
       l.attempt_id, l.service_ref, l.amount, l.asset, l.network, l.pay_to,
       l.idempotency_key, l.state, l.transaction, l.order_id, l.reason,
       l.first_state
FROM (SELECT DISTINCT ON (attempt_id) *,
             min(id) OVER attempt AS first_id,
             first_value(state) OVER (attempt ORDER BY id) AS first_state
      FROM quarnel_payments
      WHERE budget_key = $1 AND recorded_at >= now() - $2::bigint * interval '1 second'
      WINDOW attempt AS (PARTITION BY attempt_id)
      ORDER BY attempt_id, id DESC) l
WHERE l.first_state IN ('sent', 'refused')
ORDER BY l.first_id
)sql";

constexpr const char* kNowSql = "SELECT (extract(epoch FROM now()) * 1000)::bigint";

// Locks the budget key's row for the rest of the transaction, making it when missing.
constexpr const char* kLockSql = R"sql(
INSERT INTO quarnel_budget_keys (budget_key) VALUES ($1)
ON CONFLICT (budget_key) DO UPDATE SET budget_key = EXCLUDED.budget_key
)sql";

// The live reservations of budget key $1, oldest first, as "sent" records.
constexpr const char* kReservationsSql = R"sql(
SELECT to_char(reserved_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
       attempt_id, service_ref, amount, asset, network, pay_to
FROM quarnel_reservations
WHERE budget_key = $1 AND expires_at > now()
ORDER BY reserved_at, attempt_id
)sql";

constexpr const char* kDropLapsedSql =
    "DELETE FROM quarnel_reservations WHERE budget_key = $1 AND expires_at <= now()";

// A reservation leased for $8 seconds of the database's time.
constexpr const char* kReserveSql = R"sql(
INSERT INTO quarnel_reservations (budget_key, attempt_id, service_ref, amount, asset,
  network, pay_to, reserved_at, expires_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, now(), now() + $8::bigint * interval '1 second')
)sql";

constexpr const char* kReleaseSql =
    "DELETE FROM quarnel_reservations WHERE budget_key = $1 AND attempt_id = $2";

// Every transaction that checks and records: READ COMMITTED whatever the server's
// default, so that each statement sees the rows committed before it under the budget
// key's lock; durable at COMMIT; a stuck peer holding the lock makes this one fail
// rather than wait for ever, and a session stalled inside a transaction is ended by
// the server rather than hold the lock.
constexpr const char* kBeginSql =
    "BEGIN ISOLATION LEVEL READ COMMITTED; SET LOCAL synchronous_commit TO on; "
    "SET LOCAL lock_timeout TO '30s'; SET LOCAL idle_in_transaction_session_timeout TO '60s'";

// Serialises schema creation and migration between programs opening the journal at
// the same time ("quarnel journal schema" as a 64-bit number). The lock is the
// session's and is taken before the migration's transaction begins: a transaction
// begun after the lock is granted sees the catalogue as the previous holder left it,
// whereas one begun before could still take the tables it made for missing.
constexpr const char* kMigrationLockSql = "SELECT pg_advisory_lock(7117637561372766765)";
constexpr const char* kMigrationUnlockSql = "SELECT pg_advisory_unlock(7117637561372766765)";

}  // namespace

struct PostgresJournal::Impl {
  const PqLibrary* pq = nullptr;
  std::string conninfo;
  std::string shown;  // conninfo without its password
  std::string budgetKey, profile, host;
  mutable std::mutex mutex;
  mutable PgConn conn;
  bool readOnly = false;         // never creates or migrates the tables
  mutable bool noTables = false;  // read-only, and the database has no journal yet
  // Statements that succeeded in the current operation: an operation that fails on a
  // broken connection before any succeeded changed nothing and may be tried again.
  mutable int succeeded = 0;

  Error dbError(std::string_view why) const {
    return Error("payment journal database " + shown + ": " + trimmed(std::string(why)));
  }
  Error unreachable(std::string_view why) const {
    return Error("payment journal database " + shown + " could not be reached: " +
                 trimmed(std::string(why)));
  }

  Result<void> connect() const {
    const std::array<const char*, 4> keys = {"connect_timeout", "application_name", "dbname",
                                             nullptr};
    const std::array<const char*, 4> values = {"10", "quarnel", conninfo.c_str(), nullptr};
    conn = PgConn(pq->PQconnectdbParams(keys.data(), values.data(), 1), ConnDeleter{pq});
    if (!conn) return fail(unreachable("out of memory"));
    if (pq->PQstatus(conn.get()) != CONNECTION_OK) {
      Error e = unreachable(pq->PQerrorMessage(conn.get()));
      conn.reset();
      return fail(e);
    }
    return {};
  }

  // Runs one statement with text parameters (nullopt is SQL null).
  Result<PgResult> exec(const char* sql,
                        const std::vector<std::optional<std::string>>& params = {}) const {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    PgResult r(params.empty() ? pq->PQexec(conn.get(), sql)
                              : pq->PQexecParams(conn.get(), sql, static_cast<int>(values.size()),
                                                 nullptr, values.data(), nullptr, nullptr, 0),
               ResultDeleter{pq});
    if (!r) return fail(dbError(pq->PQerrorMessage(conn.get())));
    const ExecStatusType status = pq->PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* message = pq->PQresultErrorMessage(r.get());
      return fail(dbError(message != nullptr && *message != '\0' ? message
                                                                 : pq->PQerrorMessage(conn.get())));
    }
    ++succeeded;
    return r;
  }

  // Ends a transaction that failed; the error stays the one that ended it.
  void rollback() const {
    if (conn && pq->PQstatus(conn.get()) == CONNECTION_OK) {
      PgResult(pq->PQexec(conn.get(), "ROLLBACK"), ResultDeleter{pq});
    }
  }

  // Runs `operation` under the mutex on a working connection, connecting when there is
  // none and once more when the connection broke before anything succeeded.
  template <class F>
  auto withConnection(F&& operation) const -> decltype(operation()) {
    std::lock_guard lock(mutex);
    for (int round = 0;; ++round) {
      if (!conn || pq->PQstatus(conn.get()) != CONNECTION_OK) {
        QUARNEL_TRY(connect());
        // Checked on every new connection: the schema may have moved on meanwhile.
        if (auto ok = readOnly ? checkReadable() : migrate(); !ok) {
          conn.reset();
          return fail(ok.error());
        }
      }
      succeeded = 0;
      auto result = operation();
      if (result || round > 0 || succeeded > 0 || pq->PQstatus(conn.get()) == CONNECTION_OK) {
        return result;
      }
      conn.reset();
    }
  }

  Result<void> migrate() const;
  // For a journal opened read-only: refuses a newer schema, notes a missing one.
  Result<void> checkReadable() const;
  Result<int> schemaVersion() const;
  Result<std::vector<FleetEntry>> latest(const std::optional<std::string>& budget,
                                         std::optional<std::chrono::system_clock::time_point>
                                             since) const;
  Result<void> insert(const Entry& entry) const;
  // Runs `body` in one transaction that holds the budget key's row lock; commits when
  // it succeeds, rolls back otherwise.
  Result<void> underKeyLock(const std::function<Result<void>()>& body) const;
  // The budget key's attempts (the latest record of each) of the last `reach` by the
  // database's clock (all when none), then its live reservations as "sent" records
  // when asked, with their times moved into this host's clock (toCallersClock).
  Result<std::vector<Entry>> current(std::optional<std::chrono::seconds> reach,
                                     bool withReservations) const;
  // Moves database times into this host's clock: a caller that compares them with its
  // own clock (a window, a rate, a pause) then agrees with the database on what is
  // recent, however far the two clocks are apart.
  Result<void> toCallersClock(std::vector<Entry>& attempts) const;
};

Result<int> PostgresJournal::Impl::schemaVersion() const {
  QUARNEL_TRY(const PgResult exists,
              exec("SELECT to_regclass('quarnel_schema_version') IS NOT NULL"));
  if (std::string_view(pq->PQgetvalue(exists.get(), 0, 0)) != "t") return 0;
  QUARNEL_TRY(const PgResult version,
              exec("SELECT coalesce(max(version), 0) FROM quarnel_schema_version"));
  return std::stoi(pq->PQgetvalue(version.get(), 0, 0));
}

Result<void> PostgresJournal::Impl::checkReadable() const {
  QUARNEL_TRY(const int version, schemaVersion());
  if (version > kPostgresSchemaVersion) {
    return fail(Error("payment journal database " + shown + " has schema version " +
                      std::to_string(version) + "; this quarnel knows up to " +
                      std::to_string(kPostgresSchemaVersion) + " (upgrade quarnel)"));
  }
  noTables = version == 0;
  return {};
}

Result<void> PostgresJournal::Impl::migrate() const {
  QUARNEL_TRY(const int current, schemaVersion());
  auto refuseNewer = [&](int version) {
    return Error("payment journal database " + shown + " has schema version " +
                 std::to_string(version) + "; this quarnel knows up to " +
                 std::to_string(kPostgresSchemaVersion) + " (upgrade quarnel)");
  };
  if (current == kPostgresSchemaVersion) return {};
  if (current > kPostgresSchemaVersion) return fail(refuseNewer(current));

  auto step = [&]() -> Result<void> {
    for (const char* sql : {kMigrationLockSql, "BEGIN"}) {
      QUARNEL_TRY(exec(sql));
    }
    // Again, now that no other program migrates.
    QUARNEL_TRY(const int version, schemaVersion());
    if (version > kPostgresSchemaVersion) return fail(refuseNewer(version));
    if (version == 0) {
      QUARNEL_TRY(exec("CREATE TABLE quarnel_schema_version (version integer NOT NULL)"));
    }
    for (int v = version; v < kPostgresSchemaVersion; ++v) {
      QUARNEL_TRY(exec(std::string(kMigrations[static_cast<size_t>(v)]).c_str()));
    }
    const std::string set = "DELETE FROM quarnel_schema_version; INSERT INTO "
                            "quarnel_schema_version (version) VALUES (" +
                            std::to_string(kPostgresSchemaVersion) + ")";
    for (const char* sql : {set.c_str(), "COMMIT"}) {
      QUARNEL_TRY(exec(sql));
    }
    return {};
  };
  auto done = step();
  if (!done) rollback();
  // A connection that broke has lost the lock with it.
  if (conn && pq->PQstatus(conn.get()) == CONNECTION_OK) {
    PgResult(pq->PQexec(conn.get(), kMigrationUnlockSql), ResultDeleter{pq});
  }
  return done;
}

Result<std::vector<FleetEntry>> PostgresJournal::Impl::latest(
    const std::optional<std::string>& budget,
    std::optional<std::chrono::system_clock::time_point> since) const {
  // The window's length by this host's clock, measured back from the database's now.
  std::optional<std::string> micros;
  if (since) {
    micros = std::to_string(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now() - *since).count()));
  }
  QUARNEL_TRY(const PgResult rows, (exec(kLatestSql, {budget, micros})));
  PGresult* r = rows.get();
  std::vector<FleetEntry> out;
  out.reserve(static_cast<size_t>(pq->PQntuples(r)));
  for (int i = 0; i < pq->PQntuples(r); ++i) {
    auto text = [&](int column) { return std::string(pq->PQgetvalue(r, i, column)); };
    FleetEntry f;
    f.Latest = Entry{.Time = text(0),
                     .AttemptID = text(1),
                     .ServiceRef = text(2),
                     .Amount = text(3),
                     .Asset = text(4),
                     .Network = text(5),
                     .PayTo = text(6),
                     .IdempotencyKey = text(7),
                     .State = stateFromText(text(8)),
                     .Transaction = text(9),
                     .OrderID = text(10),
                     .Reason = text(11),
                     .Payer = text(15),
                     .Nonce = text(16),
                     .ValidBefore = text(17),
                     .TransferMethod = text(18),
                     .ChainState = text(19),
                     .Block = text(20)};
    f.BudgetKey = text(12);
    f.Profile = text(13);
    f.Host = text(14);
    out.push_back(std::move(f));
  }
  return out;
}

Result<void> PostgresJournal::Impl::insert(const Entry& e) const {
  QUARNEL_TRY((exec(kInsertSql, {budgetKey, profile, host, e.AttemptID, e.ServiceRef,
                                  e.Amount, e.Asset, e.Network, e.PayTo, e.IdempotencyKey,
                                  std::string(stateText(e.State)), e.Transaction, e.OrderID,
                                  e.Reason, e.Payer, e.Nonce, e.ValidBefore,
                                  e.TransferMethod, e.ChainState, e.Block})));
  return {};
}

PostgresJournal::PostgresJournal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PostgresJournal::~PostgresJournal() = default;

Result<void> PostgresJournal::Impl::underKeyLock(
    const std::function<Result<void>()>& body) const {
  return withConnection([&]() -> Result<void> {
    auto run = [&]() -> Result<void> {
      QUARNEL_TRY(exec(kBeginSql));
      QUARNEL_TRY(exec(kLockSql, {budgetKey}));
      QUARNEL_TRY(body());
      QUARNEL_TRY(exec("COMMIT"));
      return {};
    };
    auto done = run();
    if (!done) rollback();
    return done;
  });
}

Result<std::vector<Entry>> PostgresJournal::Impl::current(std::optional<std::chrono::seconds> reach,
                                                         bool withReservations) const {
  std::vector<Entry> attempts;
  if (reach) {
    QUARNEL_TRY(const PgResult rows, (exec(kWindowSql, {budgetKey, std::to_string(reach->count())})));
    PGresult* r = rows.get();
    for (int i = 0; i < pq->PQntuples(r); ++i) {
      auto text = [&](int column) { return std::string(pq->PQgetvalue(r, i, column)); };
      attempts.push_back(Entry{.Time = text(0),
                               .AttemptID = text(1),
                               .ServiceRef = text(2),
                               .Amount = text(3),
                               .Asset = text(4),
                               .Network = text(5),
                               .PayTo = text(6),
                               .IdempotencyKey = text(7),
                               .State = stateFromText(text(8)),
                               .Transaction = text(9),
                               .OrderID = text(10),
                               .Reason = text(11)});
    }
  } else {
    QUARNEL_TRY(std::vector<FleetEntry> rows, latest(budgetKey, std::nullopt));
    for (auto& f : rows) attempts.push_back(std::move(f.Latest));
  }
  if (withReservations) {
    QUARNEL_TRY(const PgResult rows, (exec(kReservationsSql, {budgetKey})));
    PGresult* r = rows.get();
    for (int i = 0; i < pq->PQntuples(r); ++i) {
      auto text = [&](int column) { return std::string(pq->PQgetvalue(r, i, column)); };
      Entry held;
      held.Time = text(0);
      held.AttemptID = text(1);
      held.ServiceRef = text(2);
      held.Amount = text(3);
      held.Asset = text(4);
      held.Network = text(5);
      held.PayTo = text(6);
      held.State = State::Sent;
      attempts.push_back(std::move(held));
    }
  }
  QUARNEL_TRY(toCallersClock(attempts));
  return attempts;
}

Result<void> PostgresJournal::Impl::toCallersClock(std::vector<Entry>& attempts) const {
  QUARNEL_TRY(const PgResult now, exec(kNowSql));
  const auto database = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(std::stoll(pq->PQgetvalue(now.get(), 0, 0))));
  const auto skew = std::chrono::system_clock::now() - database;
  for (Entry& e : attempts) {
    if (const auto time = parseTime(e.Time)) e.Time = formatTime(*time + skew);
  }
  return {};
}

Result<void> PostgresJournal::admit(const Entry& entry, const Check& check) {
  return impl_->underKeyLock([&]() -> Result<void> {
    if (check) {
      QUARNEL_TRY(const std::vector<Entry> attempts, impl_->current(admissionReach(), false));
      QUARNEL_TRY(check(attempts));
    }
    return impl_->insert(entry);
  });
}

Result<void> PostgresJournal::admitReserved(const Entry& entry, const Check& check) {
  return impl_->underKeyLock([&]() -> Result<void> {
    QUARNEL_TRY((impl_->exec(kReleaseSql, {impl_->budgetKey, entry.AttemptID})));
    if (check) {
      QUARNEL_TRY(const std::vector<Entry> attempts, impl_->current(admissionReach(), false));
      QUARNEL_TRY(check(attempts));
    }
    return impl_->insert(entry);
  });
}

Result<void> PostgresJournal::reserve(const Entry& entry, std::chrono::seconds lease,
                                      const Check& check) {
  return impl_->underKeyLock([&]() -> Result<void> {
    QUARNEL_TRY(impl_->exec(kDropLapsedSql, {impl_->budgetKey}));
    QUARNEL_TRY(const std::vector<Entry> attempts, impl_->current(admissionReach(), true));
    if (check) {
      QUARNEL_TRY(check(attempts));
    }
    QUARNEL_TRY((impl_->exec(kReserveSql, {impl_->budgetKey, entry.AttemptID, entry.ServiceRef,
                                            entry.Amount, entry.Asset, entry.Network,
                                            entry.PayTo, std::to_string(lease.count())})));
    return {};
  });
}

Result<void> PostgresJournal::release(std::string_view attemptID) {
  return impl_->withConnection([&]() -> Result<void> {
    QUARNEL_TRY((impl_->exec(kReleaseSql, {impl_->budgetKey, std::string(attemptID)})));
    return {};
  });
}

Result<void> PostgresJournal::record(const Entry& entry) {
  return impl_->withConnection([&] { return impl_->insert(entry); });
}

Result<std::vector<Entry>> PostgresJournal::attempts(
    std::optional<std::chrono::system_clock::time_point> since) const {
  return impl_->withConnection([&]() -> Result<std::vector<Entry>> {
    QUARNEL_TRY(std::vector<FleetEntry> rows, impl_->latest(impl_->budgetKey, since));
    std::vector<Entry> out;
    out.reserve(rows.size());
    for (auto& f : rows) out.push_back(std::move(f.Latest));
    return out;
  });
}

Result<std::vector<Entry>> PostgresJournal::ownAttempts(
    std::optional<std::chrono::system_clock::time_point> since) const {
  return impl_->withConnection([&]() -> Result<std::vector<Entry>> {
    QUARNEL_TRY(std::vector<FleetEntry> rows, impl_->latest(impl_->budgetKey, since));
    std::vector<Entry> out;
    for (auto& f : rows) {
      if (f.Profile == impl_->profile && f.Host == impl_->host) out.push_back(std::move(f.Latest));
    }
    return out;
  });
}

Result<std::vector<FleetEntry>> PostgresJournal::fleetAttempts(
    std::optional<std::chrono::system_clock::time_point> since) const {
  return impl_->withConnection([&]() -> Result<std::vector<FleetEntry>> {
    if (impl_->noTables) return std::vector<FleetEntry>{};
    return impl_->latest(std::nullopt, since);
  });
}

Result<std::unique_ptr<PostgresJournal>> openPostgresJournal(std::string_view url,
                                                             std::string_view budgetKey,
                                                             std::string_view profile,
                                                             std::string_view host,
                                                             Connect when, Access access) {
  if (budgetKey.empty()) return fail("payment journal budget key must not be empty");
  auto impl = std::make_unique<PostgresJournal::Impl>();
  auto pq = pqLibrary();
  if (!pq) {
    return fail(Error("payment journal database " + std::string(kConnectionStringNotShown) +
                      ": " + pq.error().text()));
  }
  QUARNEL_TRY(const ConnectionString parsed, parseConnectionString(url));
  impl->pq = *pq;
  impl->conninfo = std::string(url);
  impl->shown = parsed.Shown;
  impl->readOnly = access == Access::ReadOnly;
  impl->budgetKey = std::string(budgetKey);
  impl->profile = std::string(profile);
  impl->host = std::string(host);
  if (when == Connect::Now) {
    QUARNEL_TRY(impl->withConnection([]() -> Result<void> { return {}; }));
  }
  return std::make_unique<PostgresJournal>(std::move(impl));
}

namespace {

// A value as the key=value form writes it: bare when it has no white space, quote or
// backslash and is not empty, else in single quotes with those escaped.
std::string keywordValue(std::string_view value) {
  const bool bare = !value.empty() && value.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos;
  if (bare) return std::string(value);
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace

Result<ConnectionString> parseConnectionString(std::string_view url) {
  QUARNEL_TRY(const PqLibrary* pq, pqLibrary());
  const std::string text(url);
  char* message = nullptr;
  PQconninfoOption* options = pq->PQconninfoParse(text.c_str(), &message);
  // libpq's own text may quote the string, password and all: it is never shown.
  if (message != nullptr) pq->PQfreemem(message);
  if (options == nullptr) {
    return fail("the payment journal connection string does not read as a libpq URL or "
                "key=value list (it is not shown: it may hold a password)");
  }
  ConnectionString parsed;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view keyword = o->keyword;
    const bool secret = keyword == "password" || (o->dispchar != nullptr && *o->dispchar == '*');
    if (secret) {
      parsed.HasPassword = parsed.HasPassword || (keyword == "password" && *o->val != '\0');
      continue;
    }
    if (!parsed.Shown.empty()) parsed.Shown.push_back(' ');
    parsed.Shown.append(keyword).append("=").append(keywordValue(o->val));
  }
  pq->PQconninfoFree(options);
  return parsed;
}

std::string redactConnectionString(std::string_view url) {
  Result<ConnectionString> parsed = parseConnectionString(url);
  return parsed ? parsed->Shown : std::string(kConnectionStringNotShown);
}

}  // namespace quarnel::journal
