// The built quarnel program as the CLI's tests run it: with none of its own variables
// (QUARNEL_BASE_URL, QUARNEL_PROFILE, QUARNEL_DEBUG) from outside.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "quarnel/testing/keyring_support.h"
#include "quarnel/testing/subprocess.h"

namespace quarnel::testing {

// quarnel args..., with env set over the clean environment.
[[nodiscard]] ProcessResult runQuarnel(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env = {});

// A run that must fail: exit status 1, nothing on standard output, exactly err on
// standard error.
struct FailingRun {
  std::vector<std::string> args;
  std::string err;
  std::map<std::string, std::string> env = {};
};

// Runs each case with the leading words before its own and checks it as above.
void expectFailures(std::span<const FailingRun> runs, const std::vector<std::string>& leading = {});

}  // namespace quarnel::testing
