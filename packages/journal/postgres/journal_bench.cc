// What the journal adds to one guarded paid call: one admit of a "sent" record under a
// check (under the budget key's lock, reading the attempts of a 24h window) and one
// record of its outcome, against a local PostgreSQL server started for the run, with
// `range(0)` settled attempts 40 days old already there. The goal: flat, whatever the
// journal's age.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "postgres_journal.h"
#include "quarnel/testing/test_postgres.h"

namespace quarnel::journal {
namespace {

Entry entry(const std::string& id, State state) {
  return Entry{.Time = "", .AttemptID = id, .ServiceRef = "ocr@2", .Amount = "1000",
               .Asset = "0xA0b8", .Network = "eip155:84532", .PayTo = "0xPay",
               .IdempotencyKey = id, .State = state, .Transaction = "", .OrderID = "",
               .Reason = ""};
}

void BM_PostgresAdmitAndRecord(benchmark::State& state) {
  testing::TestPostgres pg;
  if (!pg.makeFleetDatabase()) {
    state.SkipWithError("could not start a PostgreSQL server");
    return;
  }
  auto j = openPostgresJournal(pg.url("fleet", "agent"), "bench", "p", "h");
  if (!j) {
    state.SkipWithError(j.error().text().c_str());
    return;
  }
  const std::string seeded = pg.sql("fleet", R"sql(
INSERT INTO quarnel_payments (budget_key, profile, host, recorded_at, attempt_id, service_ref,
  amount, asset, network, pay_to, idempotency_key, state, transaction, order_id, reason)
SELECT 'bench', 'p', 'h', now() - interval '40 days', 'old' || i, 'ocr@2', '1000', '0xA0b8',
       'eip155:84532', '0xPay', 'old' || i, 'settled', '0xfeed', '', ''
FROM generate_series(1, )sql" + std::to_string(state.range(0)) + R"sql() AS i;
ANALYZE quarnel_payments;
)sql");
  if (seeded.find("ERROR") != std::string::npos) {
    state.SkipWithError(seeded.c_str());
    return;
  }
  (*j)->setAdmissionReach(std::chrono::hours(24));
  const Journal::Check check = [](const std::vector<Entry>& attempts) -> Result<void> {
    benchmark::DoNotOptimize(attempts.size());
    return {};
  };
  long n = 0;
  for (auto _ : state) {
    const std::string id = "a" + std::to_string(n++);
    if (!(*j)->admit(entry(id, State::Sent), check) || !(*j)->record(entry(id, State::Settled))) {
      state.SkipWithError("admit or record failed");
      return;
    }
  }
}
// A fixed number of iterations: each run starts its own server.
BENCHMARK(BM_PostgresAdmitAndRecord)->Arg(0)->Arg(100'000)->Arg(1'000'000)->Iterations(300)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::journal

BENCHMARK_MAIN();
