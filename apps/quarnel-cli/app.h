// The quarnel command: one command per process, one JSON document on success.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/base/context.h"
#include "quarnel/base/error.h"
#include "quarnel/sdk/client.h"

namespace quarnel::cli {

inline constexpr std::string_view kVersion = "0.1.0";

// The application record: the process's standard streams. stdinFd is a file
// descriptor so that commands can ask whether it is a terminal.
struct App {
  int stdinFd;
  std::ostream& stdout_;
  std::ostream& stderr_;

  // Reads the global options, then runs the command its first word names: help and
  // version at once, any other after the Client is built (so that a bad base URL or
  // profile stops every command, an unknown one included).
  [[nodiscard]] Result<void> run(const Context& ctx, const std::vector<std::string>& args) const;
  [[nodiscard]] std::string usage() const;
};

// What a command is given besides the App.
struct Invocation {
  const Context& ctx;
  const Client* client;        // null only for a command whose entry needs no client
  const std::string& profile;  // the --profile value as received: neither trimmed nor defaulted
  std::vector<std::string> args;  // the words after the command's name
};

// One entry of the dispatch table: the word that selects a command, the function
// that runs it, and whether the Client is built (which checks the base URL and the
// profile) before it runs, even for a command that does not use it.
struct Command {
  std::string_view name;
  Result<void> (*run)(const App& app, const Invocation& in);
  bool needsClient = true;
};

// The dispatch table: the top-level commands in the order the usage names them, then
// help and version with their option spellings.
[[nodiscard]] std::span<const Command> commands();

}  // namespace quarnel::cli
