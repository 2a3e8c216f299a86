// The quarnel command: one command per process, one JSON document on success.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/sdk/client.h"
#include "quarnel/base/context.h"
#include "quarnel/base/error.h"

namespace quarnel::cli {

inline constexpr std::string_view kVersion = "0.1.0";

// The application record: the process's standard streams. stdinFd is a file
// descriptor so that commands can ask whether it is a terminal.
struct App {
  int stdinFd;
  std::ostream& stdout_;
  std::ostream& stderr_;

  // Reads the global options, prints help or version, or builds the Client and runs
  // one command.
  [[nodiscard]] Result<void> run(const Context& ctx, const std::vector<std::string>& args) const;
  [[nodiscard]] std::string usage() const;

  // services search [--limit N] [query...] | services describe <slug-or-serviceRef>
  [[nodiscard]] Result<void> services(const Context& ctx, const Client& client,
                                      const std::vector<std::string>& args) const;
  // quote <serviceRef>
  [[nodiscard]] Result<void> quote(const Context& ctx, const Client& client,
                                   const std::vector<std::string>& args) const;
  // call <serviceRef> --max-amount-atomic N [--data JSON | --data-file PATH]
  //      [--file field=path]... [--idempotency-key KEY] [--yes]
  //      [--journal URL] [--budget-key NAME]
  // The profile (the --profile value as received) names the call's fleet journal
  // records and is its default budget key.
  [[nodiscard]] Result<void> call(const Context& ctx, const Client& client,
                                  const std::string& profile,
                                  const std::vector<std::string>& args) const;
  [[nodiscard]] Result<void> orders(const Context& ctx, const Client& client,
                                    const std::vector<std::string>& args) const;
  // payments list [--since DURATION] [--journal URL]: the payment journal's attempts
  // and sums; with a PostgreSQL journal, those of the whole fleet.
  [[nodiscard]] Result<void> payments(const std::vector<std::string>& args) const;
  // The profile is the --profile value as received: neither trimmed nor defaulted.
  [[nodiscard]] Result<void> signer(const std::string& profile,
                                    const std::vector<std::string>& args) const;
  [[nodiscard]] Result<void> doctor(const Context& ctx, const Client& client,
                                    const std::string& profile) const;

 private:
  [[nodiscard]] Result<void> servicesSearch(const Context& ctx, const Client& client,
                                            const std::vector<std::string>& args) const;
  // Asks at the terminal whether to pay the quoted amount; only y or yes confirm.
  [[nodiscard]] Result<void> confirmPayment(const Quote& quote) const;
  [[nodiscard]] Result<void> warnOfUnknownToken(const Quote& quote) const;
  [[nodiscard]] Result<void> signerImport(const std::string& profile,
                                          const std::vector<std::string>& args) const;
  [[nodiscard]] Result<void> fleetPayments(
      const std::string& url, std::optional<std::chrono::system_clock::time_point> since) const;
  [[nodiscard]] Result<void> signerDelete(const std::string& profile,
                                          const std::vector<std::string>& args) const;
};

}  // namespace quarnel::cli
