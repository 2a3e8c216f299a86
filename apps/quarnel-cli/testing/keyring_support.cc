#include "keyring_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "terminal_session.h"

namespace quarnel::testing {
namespace {

// Refuses to run anywhere but in the throwaway keyring, before any test can reach
// the session bus.
class ThrowawayKeyringOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("QUARNEL_THROWAWAY_KEYRING") == nullptr) {
      std::cerr << "QUARNEL_THROWAWAY_KEYRING is not set: this test must run inside "
                   "scripts/with-test-keyring (ctest does this), never against a real keyring\n";
      std::exit(1);
    }
  }
};
const auto* const kGuard = ::testing::AddGlobalTestEnvironment(new ThrowawayKeyringOnly);

}  // namespace

ProcessOptions cleanQuarnelEnvironment() {
  ProcessOptions options;
  options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_DEBUG"};
  return options;
}

void importKeyAtTerminal(const std::string& profile, std::string_view key) {
  TerminalSession session(QUARNEL_CLI_BINARY, {"--profile", profile, "signer", "import"},
                          cleanQuarnelEnvironment());
  ASSERT_TRUE(session.waitForError(kKeyPrompt)) << session.finish().err;
  ASSERT_TRUE(session.waitForEcho(false));
  session.type(std::string(key) + "\n");
  const ProcessResult run = session.finish();
  ASSERT_EQ(run.exitStatus, 0) << run.err;
}

}  // namespace quarnel::testing
