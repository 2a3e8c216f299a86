/*
 * Runs the command line's signer import at a pseudo-terminal, so that tests can hand over a key as
 * a user would, with the program's own variables removed from the environment.
 */
#include "quarnel/testing/keyring_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "quarnel/testing/terminal_session.h"

namespace quarnel::testing {

ProcessOptions cleanQuarnelEnvironment() {
  ProcessOptions options;
  options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_DEBUG"};
  return options;
}

void importKeyAtTerminal(const std::string& cli, const std::string& profile,
                         std::string_view key) {
  TerminalSession session(cli, {"--profile", profile, "signer", "import"},
                          cleanQuarnelEnvironment());
  ASSERT_TRUE(session.waitForError(kKeyPrompt)) << session.finish().err;
  // Seeing the prompt is not enough: a key typed while echo is still on would appear in the
  // terminal's display.
  ASSERT_TRUE(session.waitForEcho(false));
  session.type(std::string(key) + "\n");
  const ProcessResult run = session.finish();
  ASSERT_EQ(run.exitStatus, 0) << run.err;
}

}  // namespace quarnel::testing
