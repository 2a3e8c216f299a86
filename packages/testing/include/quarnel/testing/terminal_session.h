// Runs a program with a pseudo-terminal on its standard input, as a user at a
// terminal would: the terminal is the program's controlling terminal and the program
// runs as the terminal's foreground job (so Ctrl-C and Ctrl-Z act on it as in a
// shell). Standard output and standard error are pipes, so a test sees apart what the
// terminal displays (its echo of what was typed) and what the program writes on each
// stream.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/testing/subprocess.h"

namespace quarnel::testing {

class TerminalSession {
 public:
  // Starts the program; options.stdinData is not used (the terminal is standard input).
  TerminalSession(const std::string& program, const std::vector<std::string>& args,
                  const ProcessOptions& options = {});
  ~TerminalSession();  // kills a program still running
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Sends bytes as if typed at the keyboard.
  void type(std::string_view bytes);

  // Each waits until its condition holds and says whether it did; they give up
  // (false) only when the program ends first or after a generous safety limit.
  [[nodiscard]] bool waitForError(std::string_view text);  // standard error holds text
  [[nodiscard]] bool waitForEcho(bool on);                  // the terminal's echo flag
  [[nodiscard]] bool waitUntilStopped();                     // the job was suspended

  // Continues a suspended job (as the shell's fg does).
  void resume();

  // Waits for the program to end. exitStatus is -1 when a signal ended it.
  ProcessResult finish();

  // Everything the terminal displayed so far.
  [[nodiscard]] const std::string& display() const { return display_; }
  // Complete lines typed that the program never read; call after finish().
  [[nodiscard]] std::string unreadInput();
  // The program's command line (NUL-separated) and environment as seen while it ran.
  [[nodiscard]] const std::vector<std::string>& processTexts() const { return processTexts_; }

 private:
  // Reads what is ready on the terminal and the two pipes, waiting at most `wait`;
  // false once both pipes are closed and nothing more can come.
  bool pump(std::chrono::milliseconds wait);
  template <class Condition>
  bool waitFor(Condition condition);
  void snapshotProcess();

  pid_t supervisor_ = -1;  // session leader that waits for the job
  pid_t job_ = -1;         // the program
  int master_ = -1;
  int slave_ = -1;         // kept open so that the terminal outlives the program
  int out_ = -1;
  int err_ = -1;
  std::string display_;
  ProcessResult result_;
  bool finished_ = false;
  std::vector<std::string> processTexts_;
};

}  // namespace quarnel::testing
