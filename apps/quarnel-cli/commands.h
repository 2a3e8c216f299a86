// The top-level commands of quarnel, one file each (x_command.cc), run through the
// dispatch table of app.cc. Each writes its result on app.stdout_ and returns the
// command's error.
#pragma once

#include "app.h"

namespace quarnel::cli {

// services search [--limit N] [query...] | services describe <slug-or-serviceRef>
[[nodiscard]] Result<void> servicesCommand(const App& app, const Invocation& in);
// quote <serviceRef>
[[nodiscard]] Result<void> quoteCommand(const App& app, const Invocation& in);
// call <serviceRef> --max-amount-atomic N [--data JSON | --data-file PATH]
//      [--file field=path]... [--idempotency-key KEY] [--yes]
//      [--journal URL] [--budget-key NAME]
// The profile names the call's fleet journal records and is its default budget key.
[[nodiscard]] Result<void> callCommand(const App& app, const Invocation& in);
// orders get <orderId>
[[nodiscard]] Result<void> ordersCommand(const App& app, const Invocation& in);
// payments list [--since DURATION] [--journal URL]: the payment journal's attempts
// and sums; with a PostgreSQL journal, those of the whole fleet.
[[nodiscard]] Result<void> paymentsCommand(const App& app, const Invocation& in);
// payments reconcile [--rpc NETWORK=URL]... [--journal URL]: each attempt whose outcome
// is unknown, settled from its network's chain; prints what changed and why the rest
// did not.
[[nodiscard]] Result<void> paymentsReconcileCommand(const App& app, const Invocation& in);
// signer import|status|delete [--yes]: the payment key of the profile in the OS keyring.
[[nodiscard]] Result<void> signerCommand(const App& app, const Invocation& in);
// doctor: a report on the set-up; it succeeds whatever the probes find.
[[nodiscard]] Result<void> doctorCommand(const App& app, const Invocation& in);

}  // namespace quarnel::cli
