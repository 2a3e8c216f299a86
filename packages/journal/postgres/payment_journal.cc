/*
 * Turns the journal options of a command into an open journal: the options are registered, checked
 * for a password, resolved with their fallbacks, and then opened as a file journal when no URL is
 * set or as a PostgreSQL one otherwise. Errors in opening come back inside a journal, not as a
 * failed result.
 */
#include "payment_journal.h"

#include <unistd.h>

#include <utility>

#include "postgres_journal.h"
#include "quarnel/journal/payment_recorder.h"
#include "quarnel/base/env.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"

namespace quarnel::journal {

void addJournalOptions(FlagSet& flags, JournalOptions& into, std::string journalUsage,
                       std::string budgetKeyUsage) {
  flags.stringVar(&into.Url, "journal", "", std::move(journalUsage));
  // An empty usage text leaves the budget key option out, for commands that do not offer it.
  if (budgetKeyUsage.empty()) return;
  flags.stringVar(&into.BudgetKey, "budget-key", "", std::move(budgetKeyUsage));
}

// Looks only at the command line option; a URL that journalSetting takes from the environment does
// not pass through here.
Result<void> checkJournalArgument(const JournalOptions& options) {
  if (options.Url.empty()) return {};
  QUARNEL_TRY(const ConnectionString parsed, parseConnectionString(options.Url));
  if (!parsed.HasPassword) return {};
  return fail("--journal must not hold a password: a command line can be read by every user "
              "of this machine; keep the password in ~/.pgpass (mode 0600) or PGPASSWORD");
}

JournalSetting journalSetting(const JournalOptions& options, std::string_view profile) {
  JournalSetting setting;
  setting.Url = options.Url.empty() ? envOr("QUARNEL_JOURNAL", "") : options.Url;
  setting.Profile = std::string(trimSpace(profile));
  if (setting.Profile.empty()) setting.Profile = std::string(kDefaultProfile);
  setting.BudgetKey = std::string(trimSpace(options.BudgetKey));
  // Needs the profile already resolved: with both values blank, the key becomes kDefaultProfile as
  // well.
  if (setting.BudgetKey.empty()) setting.BudgetKey = setting.Profile;
  return setting;
}

std::shared_ptr<Journal> openPaymentJournal(const JournalSetting& setting) {
  if (setting.Url.empty()) {
    Result<std::filesystem::path> path = defaultJournalPath();
    // The error travels in the returned journal, so callers get a pointer either way.
    if (!path) return unavailableJournal(path.error());
    Result<std::unique_ptr<Journal>> opened = openFileJournal(*path);
    if (!opened) return unavailableJournal(opened.error());
    (*opened)->setAdmissionReach(kRetryCheckReach);
    return std::move(*opened);
  }
  Result<std::unique_ptr<PostgresJournal>> opened = openPostgresJournal(
      setting.Url, setting.BudgetKey, setting.Profile, hostName(), Connect::OnFirstUse);
  if (!opened) return unavailableJournal(opened.error());
  (*opened)->setAdmissionReach(kRetryCheckReach);
  return std::move(*opened);
}

std::string hostName() {
  // Zeroed, with the last byte withheld from gethostname, so a cut-off name still ends in a null.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace quarnel::journal
