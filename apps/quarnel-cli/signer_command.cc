// quarnel signer import|status|delete: the payment key of a profile in the OS keyring.
// The profile is the --profile value as received: neither trimmed nor defaulted.
#include <ostream>

#include "commands.h"
#include "output.h"
#include "quarnel/base/text.h"
#include "quarnel/flagset/flagset.h"
#include "quarnel/sdk/secret_buffer.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/sdk/types.h"
#include "terminal.h"

namespace quarnel::cli {
namespace {

constexpr std::size_t kKeyBufferCapacity = 4096;

struct DeleteResult {
  std::string profile;
};

void writeJson(JsonWriter& w, const DeleteResult& r) {
  w.beginObject().key("deleted").boolean(true).key("profile").string(r.profile).endObject();
}

Result<void> showStatus(const App& app, const std::string& profile,
                        const std::vector<std::string>& args) {
  if (!args.empty()) return fail("usage: quarnel signer status");
  QUARNEL_TRY(const SignerStatus found, KeyringSignerStore().Status(profile));
  return writeJSON(app.stdout_, found);
}

Result<void> deleteKey(const App& app, const std::string& profile,
                       const std::vector<std::string>& args) {
  FlagSet flags("signer delete", app.stderr_);
  bool yes = false;
  flags.boolVar(&yes, "yes", false, "confirm removal from the operating-system keyring");
  QUARNEL_TRY(flags.parse(args));
  if (!yes) return fail("signer delete requires --yes");
  QUARNEL_TRY(KeyringSignerStore().Delete(profile));
  return writeJSON(app.stdout_, DeleteResult{profile});
}

// Reads the key at the terminal with echo off, into locked memory that is wiped
// afterwards whatever happens.
Result<void> importKey(const App& app, const std::string& profile,
                       const std::vector<std::string>& args) {
  // Refused before anything else, so that no argument is ever read as a key.
  if (!args.empty()) return fail("private keys are never accepted as command arguments");
  if (!isTerminal(app.stdinFd)) {
    return fail("signer import requires a trusted interactive terminal");
  }
  QUARNEL_TRY(
      writeText(app.stderr_, "EVM private key (stored only in the operating-system keyring): "));
  KeepProcessMemoryPrivate();  // before the key reaches memory
  SecretBuffer key(kKeyBufferCapacity);  // locked pages; growing wipes the old ones
  const auto read = readHiddenLine(app.stdinFd, key);
  const auto lineEnd = writeText(app.stderr_, "\n");
  Result<void> outcome = [&]() -> Result<void> {
    QUARNEL_TRY(read);
    QUARNEL_TRY(lineEnd);
    QUARNEL_TRY(const SignerStatus stored, KeyringSignerStore().Import(profile, key.view()));
    return writeJSON(app.stdout_, stored);
  }();
  clearBytes(key);
  return outcome;
}

}  // namespace

Result<void> signerCommand(const App& app, const Invocation& in) {
  if (in.args.empty()) return fail("signer requires import, status, or delete");
  const std::string& command = in.args[0];
  const std::vector<std::string> rest(in.args.begin() + 1, in.args.end());
  if (command == "delete") return deleteKey(app, in.profile, rest);
  if (command == "import") return importKey(app, in.profile, rest);
  if (command == "status") return showStatus(app, in.profile, rest);
  return fail("unknown signer command " + quarnel::quote(command));
}

}  // namespace quarnel::cli
