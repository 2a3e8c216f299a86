// The payment journal a program keeps: the fleet's PostgreSQL journal when the
// --journal option or QUARNEL_JOURNAL names one, else the user's journal file. Shared
// by quarnel and quarnel-mcp so that both read the same options the same way.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quarnel/journal.h"

namespace quarnel::journal {

// Where a program's paid attempts are recorded.
struct JournalSetting {
  std::string Url;        // the fleet's connection string; empty for the journal file
  std::string BudgetKey;  // the budget key of the fleet's records
  std::string Profile;    // the profile the fleet's records name
};

// The setting from the option values as typed. `url`: used as given, else
// $QUARNEL_JOURNAL (trimmed) when the option is empty; the environment is read here,
// after the options, so that no usage listing ever shows a password it may hold.
// `profile`: trimmed, "default" when blank. `budgetKey`: trimmed, the profile when
// blank.
[[nodiscard]] JournalSetting journalSetting(std::string_view url, std::string_view budgetKey,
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
