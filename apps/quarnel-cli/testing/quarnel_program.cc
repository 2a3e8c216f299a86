/*
 * Runs the program in a cleaned environment and compares failing runs with their exact expected
 * output.
 */
#include "quarnel_program.h"

#include <gtest/gtest.h>

namespace quarnel::testing {

ProcessResult runQuarnel(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  ProcessOptions options = cleanQuarnelEnvironment();
  // Replaces the whole map instead of merging into it.
  options.setEnv = env;
  return runProcess(QUARNEL_CLI_BINARY, args, options);
}

void expectFailures(std::span<const FailingRun> runs, const std::vector<std::string>& leading) {
  for (const FailingRun& run : runs) {
    std::vector<std::string> args = leading;
    args.insert(args.end(), run.args.begin(), run.args.end());
    // Names the failing case; EXPECT, unlike ASSERT, lets the remaining checks and cases still
    // run.
    SCOPED_TRACE(::testing::PrintToString(run.args));
    const ProcessResult result = runQuarnel(args, run.env);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, run.err);
  }
}

}  // namespace quarnel::testing
