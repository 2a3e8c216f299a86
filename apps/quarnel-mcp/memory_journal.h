// Tests' payment journal: in memory, with the file journal's contract.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "guards.h"
#include "quarnel/journal/journal.h"

namespace quarnel::testing {

using journal::Entry;

// A journal in memory with the file journal's contract: admit checks and records under
// one lock; attempts() gives each attempt's latest record, oldest first.
class MemoryJournal final : public journal::Journal {
 public:
  Result<void> admit(const Entry& entry, const Check& check) override {
    std::lock_guard lock(mu_);
    QUARNEL_TRY(check(latest(std::nullopt)));
    records_.push_back(entry);
    return {};
  }
  Result<void> record(const Entry& entry) override {
    std::lock_guard lock(mu_);
    records_.push_back(entry);
    return {};
  }
  Result<std::vector<Entry>> attempts(std::optional<std::chrono::system_clock::time_point> since) const override {
    std::lock_guard lock(mu_);
    return latest(since);
  }
  std::vector<Entry> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::vector<Entry> latest(std::optional<std::chrono::system_clock::time_point> since) const {
    std::vector<Entry> out;
    std::map<std::string, std::size_t> at;
    for (const Entry& e : records_) {
      if (auto it = at.find(e.AttemptID); it != at.end()) {
        out[it->second] = e;
        continue;
      }
      if (since && guards::parseTime(e.Time) < *since) continue;
      at[e.AttemptID] = out.size();
      out.push_back(e);
    }
    return out;
  }
  mutable std::mutex mu_;
  std::vector<Entry> records_;
};

}  // namespace quarnel::testing
