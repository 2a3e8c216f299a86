/*
 * Runs the PostgreSQL journal against a real server that the fixture starts for the test, and
 * checks results both through the journal's own calls and by SQL sent straight to the database.
 * Attempts are admitted under a check that sees what the budget key has already spent, and later
 * records change their state. The tests put that path under races between threads and processes,
 * server restarts, lapsing leases and schema upgrades. The last two tests need no server: they
 * look at how connection strings are parsed and shown without their passwords.
 */
#include "postgres_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quarnel/testing/test_postgres.h"

namespace quarnel::journal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestPostgres;

// Builds a complete entry in which only the id, amount and state vary. All entries share one
// idempotency key, so the tests tell attempts apart by AttemptID alone. Time stays empty because
// the journal stamps entries itself.
Entry attempt(std::string id, std::string amount, State state = State::Sent) {
  return Entry{.Time = "",
               .AttemptID = std::move(id),
               .ServiceRef = "ocr@2",
               .Amount = std::move(amount),
               .Asset = "0xA0b8",
               .Network = "eip155:84532",
               .PayTo = "0xPay",
               .IdempotencyKey = "idem",
               .State = state,
               .Transaction = "",
               .OrderID = "",
               .Reason = ""};
}

// Ignores the earlier attempts and admits, for tests where the budget plays no part.
const Journal::Check kAnything = [](const std::vector<Entry>&) -> Result<void> { return {}; };

// Admits while the attempts counted as spent ("sent" and "settled") and the new one
// stay within `budget` atomic units.
Journal::Check within(long budget, long amount) {
  // The limits are captured by copy because the check outlives this call.
  return [=](const std::vector<Entry>& attempts) -> Result<void> {
    long spent = 0;
    for (const auto& a : attempts) {
      // Failed and expired attempts free their amount. Reservations must reach the check in one of
      // these two states, or the reservation test below could not be refused.
      if (a.State == State::Sent || a.State == State::Settled) spent += std::stol(a.Amount);
    }
    // Reaching the budget exactly is allowed: with a budget of 700 and 7 a time, 693 + 7 passes
    // and 700 + 7 is refused.
    if (spent + amount > budget) return fail("over budget");
    return {};
  };
}

// GoogleTest builds a new fixture object for each test, so no test sees another's TestPostgres
// object.
class PostgresJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // database.
    ASSERT_TRUE(pg_.makeFleetDatabase()) << "could not start a PostgreSQL server";
  }

  // Opens a journal as the role "agent" with the default connect and access modes. On failure it
  // records the error and returns null, so callers assert the pointer before using it. Tests that
  // expect an open to fail call openPostgresJournal directly instead, since this helper would mark
  // them as failed.
  std::unique_ptr<PostgresJournal> open(std::string budgetKey = "team-a",
                                        std::string profile = "default",
                                        std::string host = "agent-1") {
    auto j = openPostgresJournal(pg_.url("fleet", "agent"), budgetKey, profile, host);
    EXPECT_TRUE(j) << j.error().text();
    return j ? std::move(*j) : nullptr;
  }

  TestPostgres pg_;
};

TEST_F(PostgresJournalTest, CreatesItsSchemaWithoutSuperuserAndRefusesANewerOne) {
  ASSERT_TRUE(open());
  EXPECT_EQ(pg_.sql("fleet", "SELECT version FROM quarnel_schema_version"),
            std::to_string(kPostgresSchemaVersion));
  // The tables belong to the connecting role, which shows that no other role had to create them.
  EXPECT_EQ(pg_.sql("fleet", "SELECT tableowner FROM pg_tables WHERE tablename = "
                             "'quarnel_payments'"),
            "agent");
  ASSERT_TRUE(open());  // again: nothing to do

  // A database left at version 1 gets the later steps.
  ASSERT_EQ(pg_.sql("fleet", "DROP INDEX quarnel_payments_attempt, quarnel_payments_time, "
                             "quarnel_payments_window; DROP TABLE quarnel_reservations; "
                             "UPDATE quarnel_schema_version SET version = 1"),
            "");
  // The version row alone must decide which steps run: the objects dropped above come back, while
  // the payments table that was left in place must not get in the way.
  ASSERT_TRUE(open());
  EXPECT_EQ(pg_.sql("fleet", "SELECT count(*) FROM pg_indexes WHERE indexname IN "
                             "('quarnel_payments_attempt', 'quarnel_payments_time', "
                             "'quarnel_payments_window')"),
            "3");
  EXPECT_EQ(pg_.sql("fleet", "SELECT to_regclass('quarnel_reservations') IS NOT NULL"), "t");
  EXPECT_EQ(pg_.sql("fleet", "SELECT version FROM quarnel_schema_version"),
            std::to_string(kPostgresSchemaVersion));

  // A version above the known one must stop the open before it changes anything, which the last
  // line of the test confirms by finding 99 still there.
  ASSERT_EQ(pg_.sql("fleet", "UPDATE quarnel_schema_version SET version = 99"), "");
  auto refused = openPostgresJournal(pg_.url("fleet", "agent"), "team-a", "p", "h");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "payment journal database " + redactConnectionString(pg_.url("fleet", "agent")) +
                " has schema version 99; this quarnel knows up to " +
                std::to_string(kPostgresSchemaVersion) + " (upgrade quarnel)");
  EXPECT_EQ(pg_.sql("fleet", "SELECT version FROM quarnel_schema_version"), "99");
}

// Programs of a fleet started together on a new database: one makes the schema, the
// others wait for it and find it made.
TEST_F(PostgresJournalTest, AReadOnlyJournalListsWithoutMakingTables) {
  // The listing opens on an empty database, where a writer would have created the schema. A
  // missing table has to read as "no attempts", not as an error.
  auto listing = openPostgresJournal(pg_.url("fleet", "agent"), "-", "", "h", Connect::Now,
                                     Access::ReadOnly);
  ASSERT_TRUE(listing) << listing.error().text();
  auto none = (*listing)->fleetAttempts(std::nullopt);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  // The two columns come back joined by "|", so "t|t" means that neither table was made.
  EXPECT_EQ(pg_.sql("fleet", "SELECT to_regclass('quarnel_payments') IS NULL, "
                             "to_regclass('quarnel_schema_version') IS NULL"),
            "t|t");
  auto writer = open();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->admit(attempt("a1", "10"), kAnything));
  // The reader's budget key is "-" while the attempt was admitted under "team-a": fleetAttempts
  // looks across budget keys.
  auto fresh = openPostgresJournal(pg_.url("fleet", "agent"), "-", "", "h", Connect::Now,
                                   Access::ReadOnly);
  ASSERT_TRUE(fresh);
  auto one = (*fresh)->fleetAttempts(std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(PostgresJournalTest, ProgramsOpeningANewDatabaseTogetherAllGetTheSchema) {
  constexpr int kPrograms = 8;
  // One slot for each thread, sized before the threads start. No two threads write the same
  // string, so no lock is needed, and a slot left empty means that the open succeeded.
  std::vector<std::string> failures(kPrograms);
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kPrograms; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself and spins until all eight have arrived, so that the opens
      // overlap. Without this the first could finish the schema before the last had started.
      ++ready;
      while (ready.load() < kPrograms) std::this_thread::yield();
      auto j = openPostgresJournal(pg_.url("fleet", "agent"), "team-a", "p", "h");
      if (!j) failures[static_cast<size_t>(i)] = j.error().text();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::Each(""));
  EXPECT_EQ(pg_.sql("fleet", "SELECT version FROM quarnel_schema_version"),
            std::to_string(kPostgresSchemaVersion));
}

// Follows one attempt from admission to settlement and then reads it back in each of the three
// scopes: budget key, own profile and host, and whole fleet. The later counts depend on the
// attempts admitted earlier in the test.
TEST_F(PostgresJournalTest, AdmitRecordAndAttemptsRoundTrip) {
  auto a = open("team-a", "ops", "agent-1");
  auto other = open("team-b", "ops", "agent-2");
  ASSERT_TRUE(a && other);

  // Keeps what the check was shown, so the test can look at it after admit returns.
  std::vector<Entry> seen;
  auto record = [&](const std::vector<Entry>& attempts) -> Result<void> {
    seen = attempts;
    return {};
  };
  Entry first = attempt("a1", "1500");
  // A fixed time that the journal is expected to replace; the comparison with the present time
  // further down would fail if it were stored.
  first.Time = "2026-01-02T03:04:05.678Z";
  ASSERT_TRUE(a->admit(first, record));
  // The check sees only earlier attempts. The one being admitted is not in the list, which is why
  // a check like within() adds the new amount itself.
  EXPECT_TRUE(seen.empty());

  Entry settled = first;
  settled.Time = "2026-01-02T03:04:07.000Z";
  settled.State = State::Settled;
  settled.Transaction = "0xabc";
  settled.OrderID = "ord-1";
  ASSERT_TRUE(a->record(settled));
  // An empty std::function stands for "no check". The large amount under another budget key would
  // show up in the next check if keys were mixed.
  ASSERT_TRUE(other->admit(attempt("b1", "99999"), {}));  // no check at all

  ASSERT_TRUE(a->admit(attempt("a2", "20"), record));
  ASSERT_EQ(seen.size(), 1u);  // this budget key's attempts only, at their latest state
  EXPECT_EQ(seen[0].State, State::Settled);

  // A refusing check: its error as is, nothing recorded.
  auto refused = a->admit(attempt("a3", "1"), [](const std::vector<Entry>&) -> Result<void> {
    return fail("budget exhausted");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "budget exhausted");

  auto all = a->attempts(std::nullopt);
  ASSERT_TRUE(all) << all.error().text();
  // Three admits were tried under this key, but a3 was refused and left no trace. The settled
  // record did not add an entry either: a1 is still one attempt, now at its latest state.
  ASSERT_EQ(all->size(), 2u);
  const Entry& got = (*all)[0];
  // Stamped by the database's clock, whatever time the host gave.
  const auto stamped = parseTime(got.Time);
  ASSERT_TRUE(stamped) << got.Time;
  // Five minutes leaves room for a slow run and for the gap between the two clock readings.
  EXPECT_LT(std::chrono::abs(*stamped - std::chrono::system_clock::now()), std::chrono::minutes(5))
      << got.Time;
  EXPECT_EQ(got.AttemptID, "a1");
  EXPECT_EQ(got.ServiceRef, "ocr@2");
  EXPECT_EQ(got.Amount, "1500");
  EXPECT_EQ(got.Asset, "0xA0b8");
  EXPECT_EQ(got.Network, "eip155:84532");
  EXPECT_EQ(got.PayTo, "0xPay");
  EXPECT_EQ(got.IdempotencyKey, "idem");
  EXPECT_EQ(got.State, State::Settled);
  EXPECT_EQ(got.Transaction, "0xabc");
  EXPECT_EQ(got.OrderID, "ord-1");
  EXPECT_EQ((*all)[1].AttemptID, "a2");
  EXPECT_EQ((*all)[1].State, State::Sent);

  // `since` compares with the attempt's first record: a1 began 200 days ago.
  ASSERT_EQ(pg_.sql("fleet", "UPDATE quarnel_payments SET recorded_at = recorded_at - "
                             "interval '200 days' WHERE attempt_id = 'a1'")
                .find("ERROR"),
            std::string::npos);
  // The update moved both of a1's rows, so its first record lies before the 100-day limit and a1
  // drops out; a2 was admitted moments ago and stays.
  auto recent = a->attempts(std::chrono::system_clock::now() - std::chrono::days(100));
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].AttemptID, "a2");

  // What an agent is shown: its own profile's and host's attempts only.
  auto elsewhere = open("team-a", "ops", "agent-9");
  // Same budget key and profile, different host, so only the host can keep c1 out of the list that
  // ownAttempts returns.
  ASSERT_TRUE(elsewhere && elsewhere->admit(attempt("c1", "5"), {}));
  auto own = a->ownAttempts(std::nullopt);
  ASSERT_TRUE(own) << own.error().text();
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[1].AttemptID, "a2");
  auto all3 = elsewhere->attempts(std::nullopt);
  ASSERT_TRUE(all3);
  EXPECT_EQ(all3->size(), 3u) << "the budget key's attempts are still every host's";

  auto fleet = a->fleetAttempts(std::nullopt);
  ASSERT_TRUE(fleet) << fleet.error().text();
  // The order is by first record, oldest first: a1, b1, a2, c1. Moving a1 back 200 days left it in
  // front, so b1 is at index 1 and a2 at index 2.
  ASSERT_EQ(fleet->size(), 4u);
  EXPECT_EQ((*fleet)[1].Latest.AttemptID, "b1");
  EXPECT_EQ((*fleet)[1].BudgetKey, "team-b");
  EXPECT_EQ((*fleet)[1].Profile, "ops");
  EXPECT_EQ((*fleet)[1].Host, "agent-2");
  EXPECT_EQ((*fleet)[2].BudgetKey, "team-a");
}

// The attempt is admitted without any authorisation or chain facts, which arrive with the later
// record. Reading back must give that record's values, not the blanks of the first one.
TEST_F(PostgresJournalTest, KeepsTheAuthorisationAndChainFacts) {
  auto a = open();
  ASSERT_TRUE(a);
  Entry sent = attempt("a1", "1500");
  ASSERT_TRUE(a->admit(sent, {}));
  Entry expired = sent;
  expired.State = State::Expired;
  expired.Payer = "0x1111111111111111111111111111111111111111";
  // 64 hexadecimal digits after the prefix make a 32-byte value.
  expired.Nonce = "0x" + std::string(64, 'b');
  expired.ValidBefore = "1767323045";
  expired.TransferMethod = "eip3009";
  expired.ChainState = "expired";
  expired.Block = "77";
  ASSERT_TRUE(a->record(expired));
  auto all = a->attempts(std::nullopt);
  ASSERT_TRUE(all) << all.error().text();
  // Two records of one attempt are read back as a single entry.
  ASSERT_EQ(all->size(), 1u);
  const Entry& got = (*all)[0];
  EXPECT_EQ(got.State, State::Expired);
  EXPECT_EQ(got.Payer, expired.Payer);
  EXPECT_EQ(got.Nonce, expired.Nonce);
  EXPECT_EQ(got.ValidBefore, expired.ValidBefore);
  EXPECT_EQ(got.TransferMethod, expired.TransferMethod);
  EXPECT_EQ(got.ChainState, expired.ChainState);
  EXPECT_EQ(got.Block, expired.Block);
}

// 200 admits of 7 units against a budget of 700, from four threads (a connection
// each) and two processes at once: exactly 100 are admitted and 700 is recorded.
TEST_F(PostgresJournalTest, ConcurrentAdmitsNeverExceedTheBudget) {
  // The journal opened here is a temporary that is closed at once, so no connection is open when
  // the processes fork.
  ASSERT_TRUE(open());  // the schema exists before the race starts
  constexpr long kBudget = 700, kAmount = 7;
  constexpr int kPerProcess = 40, kThreads = 4, kPerThread = 30, kProcesses = 2;
  // Keeps the split honest if a count is changed: 2 * 40 + 4 * 30 = 200 tries at 7 units ask for
  // 1400, twice the budget, so refusals must happen.
  static_assert(kProcesses * kPerProcess + kThreads * kPerThread == 200);

  // Opens its own journal and returns how many admits succeeded, or -1 if the open failed. Opening
  // inside the function matters for the forked processes: a libpq connection must not be shared
  // across a fork.
  auto run = [&](const std::string& who, int count) {
    auto j = openPostgresJournal(pg_.url("fleet", "agent"), "shared", who, "host-" + who);
    if (!j) return -1;
    int admitted = 0;
    for (int i = 0; i < count; ++i) {
      // The name in the id keeps attempts of different runners distinct, since each runner counts
      // from 0.
      if ((*j)->admit(attempt(who + "-" + std::to_string(i), std::to_string(kAmount)),
                      within(kBudget, kAmount))) {
        ++admitted;
      }
    }
    return admitted;
  };

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The processes fork before any thread is started, because a child gets only the calling
    // thread and could inherit a lock that another thread held.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running destructors or exit handlers, so it does not tear down
    // the server object it inherited. The exit status carries the count, which works because at
    // most 40 fits in its eight bits; -1 arrives as 255.
    if (pid == 0) _exit(run("process" + std::to_string(p), kPerProcess));
    children.push_back(pid);
  }
  std::atomic<int> admitted = 0;
  std::atomic<bool> threadFailed = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int n = run("thread" + std::to_string(t), kPerThread);
      // A GoogleTest fatal assertion would only leave the thread's function, so the failure is
      // passed on through a flag and checked after the join.
      if (n < 0) threadFailed = true;
      // A failed open must not take 1 off the total, so -1 counts as 0.
      admitted += std::max(n, 0);
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal exit, not when a signal ended the child.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 255) << "a process could not open the journal";
    admitted += WEXITSTATUS(status);
  }
  EXPECT_FALSE(threadFailed);
  // The number of successes the callers were told about, 700 / 7 = 100. The SQL below checks the
  // same from the stored rows, so an admit that reports success without storing, or the reverse,
  // is caught too.
  EXPECT_EQ(admitted, kBudget / kAmount);
  EXPECT_EQ(pg_.sql("fleet", "SELECT count(*), sum(amount::numeric) FROM quarnel_payments "
                             "WHERE budget_key = 'shared'"),
            "100|700");
  // Two processes and four threads each use their own profile name, so 6 means that each of them
  // got at least one attempt in.
  EXPECT_EQ(pg_.sql("fleet", "SELECT count(DISTINCT profile) FROM quarnel_payments"), "6");
}

TEST_F(PostgresJournalTest, ReservationsHoldRoomAcrossHostsUntilTurnedIntoSentOrReleased) {
  auto a = open("team-a", "p", "host-a");
  auto b = open("team-a", "p", "host-b");
  auto other = open("team-b", "p", "host-c");
  ASSERT_TRUE(a && b && other);
  EXPECT_TRUE(a->leasesReservations());
  const auto lease = std::chrono::seconds(60);
  // With 400 a time against 1000, the first hold makes 400 and the second 800; a third would make
  // 1200.
  ASSERT_TRUE(a->reserve(attempt("r1", "400"), lease, within(1000, 400)));
  ASSERT_TRUE(b->reserve(attempt("r2", "400"), lease, within(1000, 400)));
  // Both hosts see both holds: a third is refused before it could contact a service.
  auto third = b->reserve(attempt("r3", "400"), lease, within(1000, 400));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "over budget");
  EXPECT_TRUE(other->reserve(attempt("o1", "400"), lease, within(1000, 400)))
      << "another budget key holds nothing of this one";
  auto listed = a->attempts(std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "a reservation is not an attempt";

  // Admitted: the reservation becomes the "sent" record in one transaction.
  ASSERT_TRUE(a->admitReserved(attempt("r1", "400"), within(1000, 400)));
  EXPECT_EQ(pg_.sql("fleet", "SELECT attempt_id FROM quarnel_reservations WHERE "
                             "budget_key = 'team-a' ORDER BY attempt_id"),
            "r2");
  // Turning r1 into a sent attempt freed nothing: 400 sent, 400 held for r2 and 400 more is still
  // 1200.
  EXPECT_FALSE(b->reserve(attempt("r3", "400"), lease, within(1000, 400)));
  // Released: its room is free again.
  ASSERT_TRUE(b->release("r2"));
  // The short lease is for the lapse tested below. Until it runs out, r3 holds the room that r2
  // gave back, so r4 is refused.
  ASSERT_TRUE(b->reserve(attempt("r3", "400"), std::chrono::seconds(1), within(1000, 400)));
  EXPECT_FALSE(a->reserve(attempt("r4", "400"), lease, within(1000, 400)));
  // A lease lapses by the database's clock when its call never ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // r3 was never released or admitted, yet its 400 no longer counts: r1's 400 + 400 = 800 fits.
  EXPECT_TRUE(a->reserve(attempt("r4", "400"), lease, within(1000, 400)));
  // Only r4 is left. r1 became an attempt, r2 was released, and the lapsed r3 has been deleted,
  // not merely ignored.
  EXPECT_EQ(pg_.sql("fleet", "SELECT count(*) FROM quarnel_reservations WHERE "
                             "budget_key = 'team-a'"),
            "1")
      << "the lapsed one is gone";
}

// One journal object lives through three outages: between two uses, in the middle of an admit, and
// for a longer stretch. The order of the steps matters, as the final list must contain exactly the
// attempts whose admit succeeded.
TEST_F(PostgresJournalTest, FailsClosedWhenTheDatabaseIsDownAndReconnectsAfterARestart) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->admit(attempt("before", "5"), kAnything));

  // Restarted between two uses: the next use opens a new connection.
  ASSERT_TRUE(pg_.stop());
  ASSERT_TRUE(pg_.start());
  ASSERT_TRUE(j->admit(attempt("after-restart", "5"), kAnything));

  // Restarted while an admit holds the lock: that admit fails and records nothing.
  auto cut = j->admit(attempt("cut", "5"), [&](const std::vector<Entry>&) -> Result<void> {
    // EXPECT and not ASSERT, since a fatal assertion returns void and this lambda returns a
    // Result.
    EXPECT_TRUE(pg_.stop());
    EXPECT_TRUE(pg_.start());
    return {};
  });
  // The check itself agreed, so only the lost transaction can have made this admit fail.
  EXPECT_FALSE(cut);

  ASSERT_TRUE(pg_.stop());
  bool checked = false;
  auto down = j->admit(attempt("while-down", "5"), [&](const std::vector<Entry>&) -> Result<void> {
    checked = true;
    return {};
  });
  ASSERT_FALSE(down);
  // Without the earlier attempts there is nothing to check against, so the check must not be
  // called at all.
  EXPECT_FALSE(checked);
  EXPECT_THAT(down.error().text(),
              HasSubstr("payment journal database " + redactConnectionString(pg_.url("fleet", "agent")) +
                        " could not be reached: "));
  Entry settled = attempt("after-restart", "5", State::Settled);
  EXPECT_FALSE(j->record(settled));  // the attempt stays "sent"
  EXPECT_FALSE(j->attempts(std::nullopt));
  // By default the connection is made during the open, so an unreachable server is reported there.
  EXPECT_FALSE(openPostgresJournal(pg_.url("fleet", "agent"), "team-a", "p", "h"));
  auto later = openPostgresJournal(pg_.url("fleet", "agent"), "team-a", "p", "h",
                                   Connect::OnFirstUse);
  // With OnFirstUse the open succeeds although the server is down, and the first admit reports the
  // failure instead.
  ASSERT_TRUE(later);
  EXPECT_FALSE((*later)->admit(attempt("lazy", "5"), kAnything));

  ASSERT_TRUE(pg_.start());
  // The same object now connects: a failed first use is not remembered. Reusing the id "lazy"
  // works because the failed admit stored nothing.
  EXPECT_TRUE((*later)->admit(attempt("lazy", "5"), kAnything));
  auto all = j->attempts(std::nullopt);
  ASSERT_TRUE(all) << all.error().text();
  // "cut" and "while-down" are missing, as both admits failed.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].AttemptID, "before");
  EXPECT_EQ((*all)[1].AttemptID, "after-restart");
  // Recording the settlement failed while the server was down, so the attempt is still at its
  // admitted state and keeps counting against a budget.
  EXPECT_EQ((*all)[1].State, State::Sent);
  EXPECT_EQ((*all)[2].AttemptID, "lazy");
}

TEST_F(PostgresJournalTest, TakesThePasswordFromLibpqsSources) {
  // Creates the schema while no password is needed yet, so the later opens test only the login.
  ASSERT_TRUE(open());
  ASSERT_TRUE(pg_.requirePassword("agent", "fleet-pw"));
  // A password set in the environment of the test run would let the login succeed where it has to
  // be refused.
  unsetenv("PGPASSWORD");
  const std::string url = pg_.url("fleet", "agent");
  Result<std::unique_ptr<PostgresJournal>> refused;
  // Tries up to 100 times, 100 ms apart, so about ten seconds in all. An open that still succeeds
  // means that the old rules apply.
  for (int i = 0; i < 100; ++i) {  // the server reads its new rules soon after the reload
    refused = openPostgresJournal(url, "team-a", "p", "h");
    if (!refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("payment journal database " +
                                                redactConnectionString(url) + " could not be reached: "));

  setenv("PGPASSWORD", "fleet-pw", 1);
  auto fromEnvironment = openPostgresJournal(url, "team-a", "p", "h");
  // Removed before the assertions, so that a fatal failure does not leave it set for later tests,
  // and so that the next open can take the password only from its URL.
  unsetenv("PGPASSWORD");
  ASSERT_TRUE(fromEnvironment) << fromEnvironment.error().text();
  EXPECT_TRUE((*fromEnvironment)->admit(attempt("a1", "1"), kAnything));

  const std::string withPassword =
      "postgresql://agent:fleet-pw@" + url.substr(std::string_view("postgresql://").size());
  auto fromURL = openPostgresJournal(withPassword, "team-a", "p", "h");
  ASSERT_TRUE(fromURL) << fromURL.error().text();
  auto wrong = openPostgresJournal("postgresql://agent:not-it@" +
                                       url.substr(std::string_view("postgresql://").size()),
                                   "team-a", "p", "h");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().text(), Not(HasSubstr("not-it")));
}

TEST(PostgresJournalURL, ErrorsNeverShowThePassword) {
  // The password stands in both places a URL allows, before the host and as a parameter. The host
  // is a socket directory that does not exist, so the connection fails without a server.
  auto j = openPostgresJournal(
      "postgresql://agent:s3cret@/fleet?host=/nonexistent-quarnel&port=1&password=s3cret",
      "team-a", "p", "h");
  ASSERT_FALSE(j);
  EXPECT_THAT(j.error().text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(j.error().text(),
              HasSubstr("payment journal database "
                        "user=agent dbname=fleet host=/nonexistent-quarnel port=1 could not be reached: "));

  // libpq's own parse message quotes the password ("invalid percent-encoded token:
  // \"s3cr%zzt\""): it is never passed on.
  auto unreadable = openPostgresJournal("postgresql://agent:s3cr%zzt@/fleet", "team-a", "p", "h");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(),
            "the payment journal connection string does not read as a libpq URL or key=value list "
            "(it is not shown: it may hold a password)");

  // The empty budget key is reported before any connection is tried, so no server is needed here
  // either.
  EXPECT_EQ(openPostgresJournal("postgresql:///fleet", "", "p", "h").error().text(),
            "payment journal budget key must not be empty");
}

// Each row gives a connection string, the text that may be shown for it, and whether it carries a
// password.
TEST(PostgresJournalURL, ShowsEverySettingButThePassword) {
  struct Case {
    std::string_view url;
    std::string_view shown;
    bool hasPassword;
  };
  // The shown text has a fixed order whatever the input's: "host=h password=pw dbname=fleet" gives
  // "dbname=fleet host=h". Parameter names are decoded before they are compared, so "%70assword"
  // is recognised as "password". An sslpassword is hidden but does not set HasPassword, and
  // neither does an empty password.
  const Case cases[] = {
      {"postgresql://u:pw@db.example/fleet", "user=u dbname=fleet host=db.example", true},
      {"postgres://u:p%40w@h1:5432,h2:5433/fleet?sslmode=require",
       "user=u dbname=fleet host=h1,h2 port=5432,5433 sslmode=require", true},
      {"postgresql://u@h/fleet?password=pw&sslmode=require", "user=u dbname=fleet host=h sslmode=require", true},
      {"postgresql://u@h/fleet?%70assword=pw", "user=u dbname=fleet host=h", true},
      {"postgresql://u:a%2Fb@h", "user=u host=h", true},
      {"postgresql://h/fleet", "dbname=fleet host=h", false},
      {"postgresql:///fleet?host=/run/pg", "dbname=fleet host=/run/pg", false},
      {"host=h password=pw dbname=fleet", "dbname=fleet host=h", true},
      {"password = 'p w\\'x' host=h", "host=h", true},
      {"host=h\tpassword=a/b", "host=h", true},
      {"host=h sslpassword=keypw", "host=h", false},
      {"host=h application_name='a b'", "host=h application_name='a b'", false},
      {"host=h password=''", "host=h", false},
  };
  for (const Case& c : cases) {
    Result<ConnectionString> parsed = parseConnectionString(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().text();
    EXPECT_EQ(parsed->Shown, c.shown) << c.url;
    EXPECT_EQ(parsed->HasPassword, c.hasPassword) << c.url;
    EXPECT_EQ(redactConnectionString(c.url), c.shown) << c.url;
  }
  // A broken percent escape, an unclosed quote and a word without "=". Since it is unknown which
  // part is the password, the fixed text replaces the whole string.
  for (const std::string_view bad : {"postgresql://u:s3cr%zzt@h", "host='s3cret", "s3cret"}) {
    EXPECT_FALSE(parseConnectionString(bad)) << bad;
    EXPECT_EQ(redactConnectionString(bad), kConnectionStringNotShown) << bad;
  }
}

}  // namespace
}  // namespace quarnel::journal
