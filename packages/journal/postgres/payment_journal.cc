#include "payment_journal.h"

#include <unistd.h>

#include <utility>

#include "postgres_journal.h"
#include "quarnel/env.h"
#include "quarnel/signer.h"
#include "quarnel/text.h"

namespace quarnel::journal {

JournalSetting journalSetting(std::string_view url, std::string_view budgetKey,
                              std::string_view profile) {
  JournalSetting setting;
  setting.Url = url.empty() ? envOr("QUARNEL_JOURNAL", "") : std::string(url);
  setting.Profile = std::string(trimSpace(profile));
  if (setting.Profile.empty()) setting.Profile = std::string(kDefaultProfile);
  setting.BudgetKey = std::string(trimSpace(budgetKey));
  if (setting.BudgetKey.empty()) setting.BudgetKey = setting.Profile;
  return setting;
}

std::shared_ptr<Journal> openPaymentJournal(const JournalSetting& setting) {
  if (setting.Url.empty()) {
    Result<std::filesystem::path> path = defaultJournalPath();
    if (!path) return unavailableJournal(path.error());
    Result<std::unique_ptr<Journal>> opened = openFileJournal(*path);
    if (!opened) return unavailableJournal(opened.error());
    return std::move(*opened);
  }
  Result<std::unique_ptr<PostgresJournal>> opened = openPostgresJournal(
      setting.Url, setting.BudgetKey, setting.Profile, hostName(), Connect::OnFirstUse);
  if (!opened) return unavailableJournal(opened.error());
  return std::move(*opened);
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace quarnel::journal
