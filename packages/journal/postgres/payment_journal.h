// The payment journal a program keeps: the fleet's PostgreSQL journal when the
// --journal option or QUARNEL_JOURNAL names one, else the user's journal file. Shared
// by quarnel and quarnel-mcp so that both read the same options the same way.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quarnel/flagset/flagset.h"
#include "quarnel/journal/journal.h"

namespace quarnel::journal {

// The values of the --journal and --budget-key options as typed.
struct JournalOptions {
  std::string Url;
  std::string BudgetKey;
};

// Defines --journal (and --budget-key unless its usage text is empty) on `flags`, with
// the given usage texts, both empty by default: the URL's default is read only by
// journalSetting, after parsing, so that no usage listing ever shows a password that
// QUARNEL_JOURNAL may hold. `into` must outlive the parsing.
void addJournalOptions(FlagSet& flags, JournalOptions& into, std::string journalUsage,
                       std::string budgetKeyUsage);

// Refuses a --journal value typed on the command line that names a password: every
// user of the machine can read a command line (ps). Nothing when the option is empty.
// Errors: "--journal must not hold a password: a command line can be read by every
// user of this machine; keep the password in ~/.pgpass (mode 0600) or PGPASSWORD";
// parseConnectionString's.
[[nodiscard]] Result<void> checkJournalArgument(const JournalOptions& options);

// Where a program's paid attempts are recorded.
struct JournalSetting {
  std::string Url;        // the fleet's connection string; empty for the journal file
  std::string BudgetKey;  // the budget key of the fleet's records
  std::string Profile;    // the profile the fleet's records name
};

// The setting from the option values as typed. The URL: used as given, else
// $QUARNEL_JOURNAL (trimmed) when the option is empty. `profile`: trimmed, "default"
// when blank. The budget key: trimmed, the profile when blank.
[[nodiscard]] JournalSetting journalSetting(const JournalOptions& options,
                                            std::string_view profile);

// The journal of `setting`: with a URL, the fleet's PostgreSQL journal, connected on
// its first operation (so that a program works without its database until it pays);
// without, the file at defaultJournalPath(). A journal that cannot be opened is
// unavailableJournal() with the reason, so that every payment through it is refused
// before signing.
[[nodiscard]] std::shared_ptr<Journal> openPaymentJournal(const JournalSetting& setting);

// This machine's name as the fleet's records show it; empty when it has none.
[[nodiscard]] std::string hostName();

}  // namespace quarnel::journal
