// Runs a program to completion for end-to-end tests: arguments, extra environment,
// standard input bytes; captures standard output, standard error and the exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::testing {

struct ProcessResult {
  int exitStatus = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> setEnv;  // added or replaced
  std::vector<std::string> unsetEnv;
  std::optional<std::string> stdinData;       // nullopt: standard input is /dev/null
  std::optional<std::string> workingDirectory;
  // When above zero, standard input stays open after stdinData until standard output
  // holds this many lines (a server that stops work at the end of its input).
  std::size_t closeStdinAfterLines = 0;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// This process's environment with the options' changes, as NAME=value entries.
std::vector<std::string> environmentFor(const ProcessOptions& options);
// The texts as a null-terminated array of pointers (they must outlive it).
std::vector<char*> pointers(std::vector<std::string>& texts);

}  // namespace quarnel::testing
