/*
 * Plays the user at a terminal for one key import, typing only when the program is ready.
 */
#include "keyring_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "terminal_session.h"

namespace quarnel::testing {

void importKeyAtTerminal(const std::string& profile, std::string_view key) {
  TerminalSession session(QUARNEL_CLI_BINARY, {"--profile", profile, "signer", "import"},
                          cleanQuarnelEnvironment());
  ASSERT_TRUE(session.waitForError(kKeyPrompt)) << session.finish().err;
  // The prompt alone does not prove echo is off; switching it off flushes input typed earlier.
  ASSERT_TRUE(session.waitForEcho(false));
  session.type(std::string(key) + "\n");
  const ProcessResult run = session.finish();
  ASSERT_EQ(run.exitStatus, 0) << run.err;
}

}  // namespace quarnel::testing
