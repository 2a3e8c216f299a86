// What the journal adds to one paid call: one admit of a "sent" record (under the
// budget key's lock, reading every attempt) and one record of its outcome, against a
// local PostgreSQL server started for the run, with `range(0)` attempts already there.
#include <benchmark/benchmark.h>

#include <cstdio>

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
  long n = 0;
  for (long i = 0; i < state.range(0); ++i) {
    if (!(*j)->admit(entry("old" + std::to_string(i), State::Sent), {})) {
      state.SkipWithError("admit failed");
      return;
    }
  }
  for (auto _ : state) {
    const std::string id = "a" + std::to_string(n++);
    if (!(*j)->admit(entry(id, State::Sent), {}) || !(*j)->record(entry(id, State::Settled))) {
      state.SkipWithError("admit or record failed");
      return;
    }
  }
}
// A fixed number of iterations: each run starts its own server.
BENCHMARK(BM_PostgresAdmitAndRecord)->Arg(0)->Arg(1000)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::journal

BENCHMARK_MAIN();
