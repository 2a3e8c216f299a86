// What the file journal adds to one guarded paid call: one admit of a "sent" record
// under a budget check (under the lock, reading the attempts of a 24h window) and one
// record of its outcome, with `range(0)` records 40 days old already in the journal.
// The goal: flat, whatever the journal's age.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "quarnel/journal/journal.h"
#include "quarnel/testing/temp_dir.h"

namespace quarnel::journal {
namespace {

using Clock = std::chrono::system_clock;

Entry entry(const std::string& id, State state, Clock::time_point time) {
  return Entry{.Time = formatTime(time), .AttemptID = id, .ServiceRef = "ocr@2",
               .Amount = "1000", .Asset = "0x036CbD53842c5426634e7929541eC2318f3dCF7e",
               .Network = "eip155:84532", .PayTo = "0x000000000000000000000000000000000000dEaD",
               .IdempotencyKey = "req_" + id, .State = state, .Transaction = "", .OrderID = "",
               .Reason = ""};
}

// Sums the window's amounts as a budget check would.
Result<void> budgetCheck(const std::vector<Entry>& attempts) {
  AtomicAmount spent;
  for (const Entry& a : attempts) {
    if (a.State == State::Refused) continue;
    QUARNEL_TRY(const AtomicAmount amount, amountOf(a));
    spent = spent + amount;
  }
  benchmark::DoNotOptimize(spent);
  return {};
}

void BM_FileAdmitAndRecord(benchmark::State& state) {
  testing::TempDir dir("quarnel-journal-bench.");
  const auto path = dir.path() / "quarnel" / "payments.jsonl";
  auto j = openFileJournal(path);
  if (!j || !(*j)->record(entry("first", State::Refused, Clock::now() - std::chrono::days(41)))) {
    state.SkipWithError("cannot open the journal");
    return;
  }
  {
    // Old attempts, each sent then settled, written as the journal writes them.
    std::ofstream out(path, std::ios::app);
    const Clock::time_point old = Clock::now() - std::chrono::days(40);
    for (long i = 0; i < state.range(0); i += 2) {
      out << encodeEntry(entry("old" + std::to_string(i), State::Sent, old)) << '\n'
          << encodeEntry(entry("old" + std::to_string(i), State::Settled, old)) << '\n';
    }
  }
  (*j)->setAdmissionReach(std::chrono::hours(24));
  // The first append after the old records indexes them once, as an upgrade would.
  if (!(*j)->record(entry("indexed", State::Refused, Clock::now()))) {
    state.SkipWithError("record failed");
    return;
  }
  long n = 0;
  for (auto _ : state) {
    const std::string id = "a" + std::to_string(n++);
    if (!(*j)->admit(entry(id, State::Sent, Clock::now()), budgetCheck) ||
        !(*j)->record(entry(id, State::Settled, Clock::now()))) {
      state.SkipWithError("admit or record failed");
      return;
    }
  }
}
BENCHMARK(BM_FileAdmitAndRecord)->Arg(0)->Arg(100'000)->Arg(1'000'000)->Iterations(300)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::journal

BENCHMARK_MAIN();
