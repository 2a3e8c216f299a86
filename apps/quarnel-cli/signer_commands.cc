// quarnel signer import|status|delete: the payment key of a profile in the OS keyring.
#include <ostream>

#include "app.h"
#include "output.h"
#include "quarnel/flagset/flagset.h"
#include "quarnel/sdk/secret_buffer.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/base/text.h"
#include "quarnel/sdk/types.h"
#include "terminal.h"

namespace quarnel::cli {
namespace {

// The first word picks one of three actions on a profile's key, each ending in one JSON result or
// in an error handed back to the caller. Delete wants an explicit option before it touches the
// keyring. Import alone handles the secret, and its order matters: refusals, prompt, memory
// protection, hidden read, storing, wiping.
constexpr std::size_t kKeyBufferCapacity = 4096;

struct DeleteResult {
  std::string profile;
};

void writeJson(JsonWriter& w, const DeleteResult& r) {
  w.beginObject().key("deleted").boolean(true).key("profile").string(r.profile).endObject();
}

}  // namespace

Result<void> App::signer(const std::string& profile, const std::vector<std::string>& args) const {
  if (args.empty()) return fail("signer requires import, status, or delete");
  const std::string& command = args[0];
  // Skipping the first element is valid because an empty list was refused above.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "delete") return signerDelete(profile, rest);
  if (command == "import") return signerImport(profile, rest);
  if (command == "status") {
    if (!rest.empty()) return fail("usage: quarnel signer status");
    auto status = KeyringSignerStore().Status(profile);
    // Status yields a value on success, so its error has to be wrapped again for a Result<void>;
    // Delete's result can be returned as it is.
    if (!status) return fail(status.error());
    return writeJSON(stdout_, *status);
  }
  return fail("unknown signer command " + quarnel::quote(command));
}

Result<void> App::signerDelete(const std::string& profile,
                               const std::vector<std::string>& args) const {
  FlagSet flags("signer delete", stderr_);
  bool yes = false;
  flags.boolVar(&yes, "yes", false, "confirm removal from the operating-system keyring");
  if (auto parsed = flags.parse(args); !parsed) return parsed;
  // Parsing stops at the first plain word, so "now --yes" leaves yes false and ends here.
  if (!yes) return fail("signer delete requires --yes");
  if (auto deleted = KeyringSignerStore().Delete(profile); !deleted) return deleted;
  return writeJSON(stdout_, DeleteResult{profile});
}

Result<void> App::signerImport(const std::string& profile,
                               const std::vector<std::string>& args) const {
  // Refused before anything else, so that no argument is ever read as a key.
  if (!args.empty()) return fail("private keys are never accepted as command arguments");
  if (!isTerminal(stdinFd)) return fail("signer import requires a trusted interactive terminal");
  if (auto shown = writeText(stderr_, "EVM private key (stored only in the operating-system keyring): ");
      !shown) {
    return shown;
  }
  KeepProcessMemoryPrivate();  // before the key reaches memory
  SecretBuffer key(kKeyBufferCapacity);  // locked pages; growing wipes the old ones
  // A failed read is kept, not returned, so that the line feed and the wipe below still happen.
  const auto read = readHiddenLine(stdinFd, key);
  const auto lineEnd = writeText(stderr_, "\n");
  // The lambda turns its early returns into one outcome, so a failed read, write or import still
  // reaches clearBytes. A read error takes precedence over a failed line feed.
  Result<void> outcome = [&]() -> Result<void> {
    if (!read) return read;
    if (!lineEnd) return lineEnd;
    auto status = KeyringSignerStore().Import(profile, key.view());
    if (!status) return fail(status.error());
    return writeJSON(stdout_, *status);
  }();
  // Comes after the lambda because Import reads the key through a view of this buffer.
  clearBytes(key);
  return outcome;
}

}  // namespace quarnel::cli
