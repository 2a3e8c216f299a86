// quarnel signer import|status|delete at a real pseudo-terminal, against the throwaway
// Secret Service that CTest starts around this program (scripts/with-test-keyring).
// What the terminal displays, what the program writes on each stream and its command
// line are checked apart, so a key that leaks anywhere is seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/testing/keyring_support.h"
#include "quarnel/testing/subprocess.h"
#include "quarnel/testing/terminal_session.h"

namespace quarnel::testing {
namespace {

// The tests play the user at a terminal: they start the program, wait until it is ready, type, and
// then examine what each channel received. A second run of signer status, in a new process, shows
// what really reached the keyring. The keyring is shared by the tests, so they keep apart by using
// different profile names. Typing before echo is off would put the key on the display and fail a
// test for the wrong reason, so imports that read a key begin with startImport.
constexpr std::string_view kKey = kTestKey;
constexpr std::string_view kAddress = kTestAddress;
constexpr std::string_view kPrompt = kKeyPrompt;

ProcessOptions cleanEnvironment() { return cleanQuarnelEnvironment(); }

std::vector<std::string> withProfile(const std::string& profile, std::vector<std::string> args) {
  args.insert(args.begin(), {"--profile", profile});
  return args;
}

ProcessResult quarnel(const std::string& profile, const std::vector<std::string>& args) {
  return runProcess(QUARNEL_CLI_BINARY, withProfile(profile, args), cleanEnvironment());
}

// An unconfigured profile has no address member at all, rather than an empty one. The text must
// match the program's output exactly, including the order of members and the final line feed.
std::string statusJSON(const std::string& profile, bool configured) {
  std::string json = "{\n  \"profile\": \"" + profile + "\",\n  \"configured\": ";
  json += configured ? "true,\n  \"address\": \"" + std::string(kAddress) + "\",\n" : "false,\n";
  return json + "  \"storage\": \"os-keyring\"\n}\n";
}

// Whether any 16 consecutive characters of the key appear in the text, in either
// letter case: enough to recognise a leak of the key or of a large part of it.
bool holdsKeyPart(std::string_view text) {
  std::string lower(text);
  // The cast matters because std::tolower is undefined for negative values, which a plain char may
  // hold. Only the text is lowered, so kKey itself has to be in lower case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Slides a 16-character window over the key; with 64 characters i runs from 0 to 48. Adding to
  // i, rather than subtracting from the unsigned size, keeps a short key from wrapping round.
  for (std::size_t i = 0; i + 16 <= kKey.size(); ++i) {
    if (lower.find(kKey.substr(i, 16)) != std::string::npos) return true;
  }
  return false;
}

void expectNoKeyAnywhere(const TerminalSession& session, const ProcessResult& run) {
  EXPECT_FALSE(holdsKeyPart(session.display())) << "terminal: " << session.display();
  EXPECT_FALSE(holdsKeyPart(run.out)) << run.out;
  EXPECT_FALSE(holdsKeyPart(run.err)) << run.err;
  // With no recorded text the loop below would check nothing and still pass.
  ASSERT_FALSE(session.processTexts().empty());  // the command line was seen
  for (const std::string& text : session.processTexts()) EXPECT_FALSE(holdsKeyPart(text));
}

// Starts signer import and waits until the program is ready for the key: the prompt
// is shown and echo is off.
void startImport(TerminalSession& session) {
  // On failure, the program's own error output tells why no prompt came.
  ASSERT_TRUE(session.waitForError(kPrompt)) << session.finish().err;
  // The prompt is written before echo is turned off, so seeing it is not enough: a key typed in
  // between would still be displayed.
  ASSERT_TRUE(session.waitForEcho(false));
}

TEST(SignerImport, ReadsTheKeyWithoutEchoAndStoresIt) {
  struct Case {
    const char* name;
    std::string typed;
  };
  const std::string key(kKey);
  // In the third case a 9 is typed after ten characters and the backspace takes it out again,
  // leaving the key whole. The erase-key case removes both z's in the same way. In a terminal's
  // line mode the first Ctrl-D hands over the bytes typed so far and the second, on a now empty
  // line, reads as end of input, so a key without a line end needs two.
  const Case cases[] = {
      {"line feed", key + "\n"},
      {"carriage return", "0x" + key + "\r"},
      {"backspace byte removes the last byte", key.substr(0, 10) + "9\b" + key.substr(10) + "\n"},
      {"backspace at the start removes nothing", "\b" + key + "\n"},
      {"the terminal's erase key", key + "zz\x7f\x7f\n"},
      {"spaces around the key", "  " + key + " \t\n"},
      {"end of input after the key", key + "\x04\x04"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new profile for each case, import-0, import-1 and so on, so a key stored by an earlier
    // case can't make a later one pass.
    const std::string profile = "import-" + std::to_string(n++);
    TerminalSession session(QUARNEL_CLI_BINARY, withProfile(profile, {"signer", "import"}),
                            cleanEnvironment());
    startImport(session);
    session.type(c.typed);
    const ProcessResult run = session.finish();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The line feed after the prompt comes from the program, because the user's own Enter is not
    // echoed.
    EXPECT_EQ(run.err, std::string(kPrompt) + "\n");
    EXPECT_EQ(run.out, statusJSON(profile, true));
    EXPECT_EQ(session.display(), "") << "the terminal showed what was typed";
    expectNoKeyAnywhere(session, run);
    // Asks a new process, so the answer comes from the keyring and not from the importing
    // program's memory.
    EXPECT_EQ(quarnel(profile, {"signer", "status"}).out, statusJSON(profile, true));
  }
}

TEST(SignerImport, EndOfInputBeforeAnyByteFailsAfterTheLineEnd) {
  TerminalSession session(QUARNEL_CLI_BINARY, withProfile("eof", {"signer", "import"}),
                          cleanEnvironment());
  startImport(session);
  // One Ctrl-D is enough here: with nothing typed, it reads as end of input at once.
  session.type("\x04");
  const ProcessResult run = session.finish();
  EXPECT_EQ(run.exitStatus, 1);
  // The line feed is written before the result of the read is examined, so the error starts on its
  // own line.
  EXPECT_EQ(run.err, std::string(kPrompt) + "\nError: EOF\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(quarnel("eof", {"signer", "status"}).out, statusJSON("eof", false));
}

TEST(SignerImport, InvalidKeyIsRefusedWithoutQuotingIt) {
  // The length stays right and just the last character is no hexadecimal digit. The other 63 come
  // from the real key, so holdsKeyPart would notice if the error quoted the input.
  const std::string almost = std::string(kKey.substr(0, 63)) + "g";
  TerminalSession session(QUARNEL_CLI_BINARY, withProfile("bad", {"signer", "import"}),
                          cleanEnvironment());
  startImport(session);
  session.type(almost + "\n");
  const ProcessResult run = session.finish();
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err,
            std::string(kPrompt) + "\nError: private key is not a valid EVM signing key\n");
  expectNoKeyAnywhere(session, run);
}

TEST(SignerImport, ArgumentsAreRefusedBeforeTheTerminalIsRead) {
  TerminalSession session(QUARNEL_CLI_BINARY,
                          withProfile("args", {"signer", "import", "0x" + std::string(kKey)}),
                          cleanEnvironment());
  // Typed without waiting for a prompt, since this run must end without showing one.
  session.type("typed ahead\n");
  const ProcessResult run = session.finish();
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "Error: private keys are never accepted as command arguments\n");
  EXPECT_EQ(run.out, "");
  // The whole line is still waiting in the terminal, which proves that the program took nothing
  // from it. The key is on the command line by intent here, so expectNoKeyAnywhere would not fit.
  EXPECT_EQ(session.unreadInput(), "typed ahead\n");
  EXPECT_EQ(quarnel("args", {"signer", "status"}).out, statusJSON("args", false));
}

TEST(SignerImport, StandardInputThatIsNoTerminalIsRefusedAndLeftUnread) {
  // The shell's cat prints whatever quarnel left of its standard input.
  const std::vector<std::string> fromPipe{"-c", "\"$0\" --profile pipe signer import; cat",
                                          QUARNEL_CLI_BINARY};
  // With -c, the shell takes the argument after the script as $0, here the program's path. The
  // exit status belongs to cat, the last command, so it is not checked for this run.
  ProcessOptions options = cleanEnvironment();
  options.stdinData = std::string(kKey) + "\n";
  const ProcessResult piped = runProcess("/bin/sh", fromPipe, options);
  EXPECT_EQ(piped.err, "Error: signer import requires a trusted interactive terminal\n");
  // Getting the full line back shows that not even a buffered read took part of the key.
  EXPECT_EQ(piped.out, std::string(kKey) + "\n");

  const ProcessResult empty = quarnel("pipe", {"signer", "import"});  // from /dev/null
  EXPECT_EQ(empty.exitStatus, 1);
  EXPECT_EQ(empty.err, "Error: signer import requires a trusted interactive terminal\n");
  EXPECT_EQ(quarnel("pipe", {"signer", "status"}).out, statusJSON("pipe", false));
}

TEST(SignerImport, AnEmptyProfileReadsTheKeyThenFailsOnTheProfile) {
  TerminalSession session(QUARNEL_CLI_BINARY, withProfile("", {"signer", "import"}),
                          cleanEnvironment());
  startImport(session);
  session.type(std::string(kKey) + "\n");
  const ProcessResult run = session.finish();
  EXPECT_EQ(run.exitStatus, 1);
  // The profile name is checked by the store when the key is handed over, not by the command
  // beforehand, so the prompt appears first.
  EXPECT_EQ(run.err, std::string(kPrompt) +
                         "\nError: profile must contain 1 to 64 letters, numbers, dots, "
                         "underscores, or hyphens\n");
  expectNoKeyAnywhere(session, run);
}

TEST(SignerImport, InterruptRestoresEchoAndStoresNothing) {
  TerminalSession session(QUARNEL_CLI_BINARY, withProfile("interrupt", {"signer", "import"}),
                          cleanEnvironment());
  startImport(session);
  // Ctrl-C arrives in the middle of a line, while the program is still waiting with echo off.
  session.type(std::string(kKey.substr(0, 20)) + "\x03");
  const ProcessResult run = session.finish();
  // A status of -1 stands for death by a signal, as opposed to the 1 of a reported error.
  EXPECT_EQ(run.exitStatus, -1) << "ended by SIGINT";
  // The terminal outlives the program, so an echo setting left off would still be visible now.
  EXPECT_TRUE(session.waitForEcho(true));
  EXPECT_EQ(quarnel("interrupt", {"signer", "status"}).out, statusJSON("interrupt", false));
}

// Ctrl-Z gives the shell back a terminal that echoes; after fg the key must still
// be read without echo.
TEST(SignerImport, SuspendRestoresEchoAndResumeHidesInputAgain) {
  TerminalSession session(QUARNEL_CLI_BINARY, withProfile("suspend", {"signer", "import"}),
                          cleanEnvironment());
  startImport(session);
  session.type("\x1a");
  // Resuming before the stop has taken effect could leave the program stopped for good, so the
  // stop is awaited first.
  ASSERT_TRUE(session.waitUntilStopped());
  EXPECT_TRUE(session.waitForEcho(true));
  session.resume();
  // The resumed program has to turn echo off anew; typing earlier would display the key.
  ASSERT_TRUE(session.waitForEcho(false));
  session.type(std::string(kKey) + "\n");
  const ProcessResult run = session.finish();
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, statusJSON("suspend", true));
  EXPECT_EQ(session.display(), "");
  expectNoKeyAnywhere(session, run);
}

TEST(SignerStatusAndDelete, ReportAndRemoveTheStoredKey) {
  const std::string profile = "lifecycle";
  importKeyAtTerminal(QUARNEL_CLI_BINARY, profile);

  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string deleted =
      "{\n  \"deleted\": true,\n  \"profile\": \"" + profile + "\"\n}\n";
  // The steps run in order on one profile and build on each other. The status after the refused
  // deletes shows that they left the key in place. In "now --yes" the option follows a plain word
  // and is not read, so the delete is refused; in "--yes now" it is read and the extra word is
  // ignored.
  const Step steps[] = {
      {{"signer", "status", "extra"}, 1, "", "Error: usage: quarnel signer status\n"},
      {{"signer", "status"}, 0, statusJSON(profile, true), ""},
      {{"signer", "delete"}, 1, "", "Error: signer delete requires --yes\n"},
      {{"signer", "delete", "now", "--yes"}, 1, "", "Error: signer delete requires --yes\n"},
      {{"signer", "status"}, 0, statusJSON(profile, true), ""},
      {{"signer", "delete", "--yes", "now"}, 0, deleted, ""},
      {{"signer", "status"}, 0, statusJSON(profile, false), ""},
      {{"signer", "delete", "--yes"}, 0, deleted, ""},  // nothing left: still deleted
      {{"signer", "Status"}, 1, "", "Error: unknown signer command \"Status\"\n"},
  };
  for (const Step& s : steps) {
    const ProcessResult run = quarnel(profile, s.args);
    EXPECT_EQ(run.exitStatus, s.status) << ::testing::PrintToString(s.args);
    EXPECT_EQ(run.out, s.out) << ::testing::PrintToString(s.args);
    EXPECT_EQ(run.err, s.err) << ::testing::PrintToString(s.args);
  }
}

// Reading a key speaks to the keyring on the session bus directly: the command maps no
// shared object after start-up (LD_DEBUG=files traces each one the loader opens, the
// linked ones before main with "needed by", any dlopen'ed one with "dynamically
// loaded by").
TEST(SignerStatusAndDelete, ReadingTheKeyLoadsNoLibrary) {
  const std::string profile = "no-library";
  importKeyAtTerminal(QUARNEL_CLI_BINARY, profile);
  ProcessOptions options = cleanEnvironment();
  // The loader writes its trace to standard error, so that stream is searched for names instead of
  // being compared as a whole.
  options.setEnv["LD_DEBUG"] = "files";
  const ProcessResult run =
      runProcess(QUARNEL_CLI_BINARY, withProfile(profile, {"signer", "status"}), options);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The address appears only for a configured profile, so the run did read the key and did not
  // pass by finding nothing.
  EXPECT_NE(run.out.find(std::string(kAddress)), std::string::npos) << run.out;
  // The linked libcurl must show up in the trace. Without this, a run with no trace at all would
  // satisfy the checks for absence below.
  EXPECT_NE(run.err.find("file=libcurl"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("dynamically loaded"), std::string::npos) << run.err;
  // These names must be missing altogether, which also rules out a library linked at start-up that
  // the check for dynamic loading would let through.
  for (const char* library : {"libsecret", "libglib", "libgio", "libgcrypt"}) {
    EXPECT_EQ(run.err.find(library), std::string::npos) << library;
  }
  EXPECT_EQ(quarnel(profile, {"signer", "delete", "--yes"}).exitStatus, 0);
}

}  // namespace
}  // namespace quarnel::testing
