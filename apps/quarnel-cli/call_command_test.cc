// quarnel call up to the paid call: its inputs in-process, then the built program
// against a local catalogue, with the confirmation answered at a real pseudo-terminal.
// Every run here is refused before a payment signer is needed (the limit is below the
// price, or a file is missing), and the session bus is pointed nowhere, so no run can
// reach a keyring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "call_command.h"
#include "quarnel/testing/catalog_fixture.h"
#include "quarnel/testing/local_server.h"
#include "quarnel/testing/subprocess.h"
#include "quarnel/testing/terminal_session.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using cli::FileBindings;
using cli::requestParams;
using testing::LocalServer;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TerminalSession;

// --- inputs -----------------------------------------------------------------------

TEST(CallFileBindings, SplitAtTheFirstEqualsSignAndTrim) {
  // The first binding keeps its second "=" inside the path. In the second, the blanks around the
  // field and the path go, but the one within "my file.pdf" stays.
  FileBindings files;
  ASSERT_TRUE(files.set("image=/tmp/a=b.png"));
  ASSERT_TRUE(files.set(" doc \t= /tmp/my file.pdf  "));
  const std::map<std::string, std::string> want{{"doc", "/tmp/my file.pdf"},
                                                {"image", "/tmp/a=b.png"}};
  EXPECT_EQ(files.bindings(), want);
  // The bindings live in a sorted map, so doc comes before image although image was set first.
  EXPECT_EQ(files.string(), "doc=/tmp/my file.pdf,image=/tmp/a=b.png");
  EXPECT_EQ(FileBindings().string(), "");
}

TEST(CallFileBindings, RefuseMalformedAndRepeatedFields) {
  // Only the last use in a row is expected to fail. " image " repeats "image" because the field is
  // trimmed before it is looked up, and a quote within a field name appears escaped in the
  // message.
  const struct {
    std::vector<std::string> uses;
    std::string error;
  } cases[] = {
      {{"image"}, "--file must use field=/path form"},
      {{"=/tmp/a.png"}, "--file must use field=/path form"},
      {{"  =/tmp/a.png"}, "--file must use field=/path form"},
      {{"image="}, "--file must use field=/path form"},
      {{"image=\t "}, "--file must use field=/path form"},
      {{"image=/a.png", " image =/b.png"}, "file field \"image\" was provided more than once"},
      {{"a\"b=/a.png", "a\"b=/b.png"}, "file field \"a\\\"b\" was provided more than once"},
  };
  for (const auto& c : cases) {
    // Fresh bindings for each row keep a field from one case from counting as a repeat in the
    // next.
    FileBindings files;
    Result<void> last;
    for (const std::string& use : c.uses) last = files.set(use);
    ASSERT_FALSE(last) << ::testing::PrintToString(c.uses);
    EXPECT_EQ(last.error().text(), c.error);
  }
}

// Gives each test a directory of its own for parameter files. The process id in its name keeps
// test processes that run at the same time apart, and the whole directory goes after each test.
class CallRequestParams : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarnel-call-params-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out for reading.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(CallRequestParams, ReadTheInlineTextOrTheFile) {
  // 12345678901234567 lies above 2^53 and is odd, so a double cannot hold it: it would come back
  // as 12345678901234568. The expected text therefore shows that integers are kept exact.
  const std::string file = write("p.json", R"({"from": "file", "n": 12345678901234567})");
  // The file name ends in a space. A trimmed path would name q.json, which does not exist here.
  const std::string spaced = write("q.json ", R"({"from": "spaced name"})");
  const struct {
    std::string data, dataFile, want;
  } cases[] = {
      {"{}", "", "{}"},
      {R"( {"a": [1, null], "b": {"c": true}} )", "", R"({"a":[1,null],"b":{"c":true}})"},
      {"{}", file, R"({"from":"file","n":12345678901234567})"},
      {" {} ", file, R"({"from":"file","n":12345678901234567})"},
      {"", file, R"({"from":"file","n":12345678901234567})"},
      {R"({"a": 1})", " \t", R"({"a":1})"},  // a blank path is no file
      {"{}", spaced, R"({"from":"spaced name"})"},  // the path is used untrimmed
  };
  for (const auto& c : cases) {
    auto params = requestParams(c.data, c.dataFile);
    ASSERT_TRUE(params) << c.data << " / " << c.dataFile << ": " << params.error().text();
    // Comparing the serialized text ignores the blanks of the input but still checks the order of
    // the members.
    EXPECT_EQ(boost::json::serialize(*params), c.want);
  }
}

TEST_F(CallRequestParams, RefuseWhatIsNoObject) {
  const std::string notObject = "request data must be a JSON object";
  // The rows cover valid JSON of another type, text after a complete object, and empty input. "{
  // }" parses to the same empty object as "{}", but the conflict check compares the trimmed text,
  // so it counts as inline data and clashes with the file. A directory can be opened for reading,
  // so its error comes from the read and not from the open.
  const struct {
    std::string data, dataFile, error;
  } cases[] = {
      {"", "", notObject},
      {"   ", "", notObject},
      {"[]", "", notObject},
      {"null", "", notObject},
      {"\"{}\"", "", notObject},
      {"12", "", notObject},
      {"true", "", notObject},
      {"{} {}", "", notObject},
      {R"({"a": 1} x)", "", notObject},
      {"{", "", notObject},
      {"{}", write("array.json", "[1]"), notObject},
      {"{}", write("null.json", "null"), notObject},
      {"{}", write("more.json", "{\"a\": 1}\n{}"), notObject},
      {"{}", write("empty.json", ""), notObject},
      {R"({"a": 1})", write("ok.json", "{}"), "--data and --data-file cannot be used together"},
      {"{ }", write("ok2.json", "{}"), "--data and --data-file cannot be used together"},
      {"{}", (dir_ / "missing.json").string(),
       "read --data-file: " + (dir_ / "missing.json").string() + ": No such file or directory"},
      {"{}", dir_.string(), "read --data-file: " + dir_.string() + ": Is a directory"},
  };
  // The files were written while the table was being initialized, so they are all in place before
  // the first row runs.
  for (const auto& c : cases) {
    auto params = requestParams(c.data, c.dataFile);
    ASSERT_FALSE(params) << c.data << " / " << c.dataFile;
    EXPECT_EQ(params.error().text(), c.error) << c.data << " / " << c.dataFile;
  }
}

// --- the command against a local catalogue ----------------------------------------

constexpr std::string_view kQuestion =
    "Pay 2500 USDC on eip155:84532 to call Glimmet Safety Scan? [y/N] ";
constexpr std::string_view kCancelled = "Error: payment cancelled\n";
// This error stands for an accepted answer: with a limit of 100 against a price of 2500, a
// confirmed run gets past the question and stops here, before it pays.
constexpr std::string_view kOverLimit =
    "Error: quoted amount 2500 exceeds maxAmountAtomic 100\n";

// Builds the catalogue entry that the expected question is taken from: the price 2500, the network
// and the name all appear in it. The token has to remain one that is known as USDC on this
// network, otherwise a warning line would come before the question and the exact comparisons of
// the error stream would fail.
std::string product(const std::string& name, const std::string& schema) {
  // Serializing the name escapes quotes and control characters, so any test name gives valid JSON.
  // The schema goes through the same step and so arrives as a string that contains JSON, not as an
  // array.
  return R"({"id": "prod_g3", "slug": "glimmet-safety-scan", "version": 3, "name": )" +
         boost::json::serialize(boost::json::value(name)) +
         R"(, "network": "eip155:84532", "priceUsdcAtomic": "2500",
             "tokenAddress": "0x036CbD53842c5426634e7929541eC2318f3dCF7e",
             "receiverWallet": "0xd3E0A8c1b7F2450D9c6e1a4B8f07c3D2e5A19B60",
             "paymentMode": "exact", "supportedPaymentModes": ["exact"],
             "callPath": "/v1/services/glimmet-safety-scan/call",
             "callPaths": {"exact": "/v1/services/glimmet-safety-scan/call"},
             "requestSchema": )" +
         boost::json::serialize(boost::json::value(schema)) + "}";
}

// Runs the built program against a local server and uses the requests that server received as
// evidence of how far a run got. gtest makes a new fixture for each test, so the counts start from
// zero each time.
class CallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The product requires a file named image, which gives a run that passes the limit a further
    // check to meet before it can pay.
    testing::serveCatalog(
        server_, R"({"products": [)" +
                     product("Glimmet Safety Scan",
                             R"([{"name": "image", "type": "file", "required": true}])") +
                     "]}");
  }

  std::vector<std::string> args(std::vector<std::string> words) const {
    // The global options have to stand before `call`, because words after the command's name are
    // parsed by the command's own flag set.
    words.insert(words.begin(), {"--base-url", server_.baseURL(), "--profile", "nobody", "call"});
    return words;
  }

  // The session bus points nowhere: were a run to reach for its signer, it would fail
  // instead of touching a real keyring.
  static ProcessOptions options() {
    ProcessOptions o;
    // Settings from the developer's shell would change the results: QUARNEL_DEBUG, for one, adds
    // trace lines to an error stream that is compared exactly.
    o.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_DEBUG"};
    o.setEnv = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarnel-test-bus"}};
    return o;
  }

  ProcessResult quarnel(const std::vector<std::string>& words) const {
    return testing::runProcess(QUARNEL_CLI_BINARY, args(words), options());
  }

  // Requests are told apart by method alone: the catalogue is read with GET and a service is
  // called with POST.
  std::size_t catalogueReads() const { return countRequests("GET"); }
  std::size_t serviceCalls() const { return countRequests("POST"); }

  LocalServer server_;

 private:
  std::size_t countRequests(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == method ? 1 : 0;
    return n;
  }
};

TEST_F(CallCommand, RefusesBadWordsBeforeReadingTheCatalogue) {
  const std::string ref = "glimmet-safety-scan@3";
  // The word after `call` is taken as the service reference without a look at its form. With the
  // option first, "--max-amount-atomic" becomes the reference, and 100 and the real reference are
  // left over as unexpected arguments. A boolean option takes no separate value, so in "--yes
  // false" the second word is left over as well.
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{},
       "Error: usage: quarnel call <serviceRef> --max-amount-atomic <amount> [--file "
       "field=path]\n"},
      {{"--max-amount-atomic", "100", ref}, "Error: unexpected call arguments: 100 " + ref + "\n"},
      {{ref, "--max-amount-atomic", "100", "--yes", "extra"},
       "Error: unexpected call arguments: extra\n"},
      {{ref, "--max-amount-atomic", "100", "--yes", "false"},
       "Error: unexpected call arguments: false\n"},
      {{ref, "--yes"}, "Error: --max-amount-atomic is required\n"},
      {{ref, "--max-amount-atomic", " \t"}, "Error: --max-amount-atomic is required\n"},
      {{ref, "--max-amount-atomic", "100", "--data", "[]"},
       "Error: request data must be a JSON object\n"},
      {{ref, "--max-amount-atomic", "100", "--data", "{\"a\":1}", "--data-file", "/x.json"},
       "Error: --data and --data-file cannot be used together\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = quarnel(c.words);
    EXPECT_EQ(run.exitStatus, 1) << ::testing::PrintToString(c.words);
    EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.words);
    EXPECT_EQ(run.out, "");
  }
  // All these checks come before the quote, so not even a read has reached the server.
  EXPECT_EQ(catalogueReads(), 0u);
}

TEST_F(CallCommand, OptionErrorsShowTheCallUsageListing) {
  // The options are listed by name and not in the order they were registered, and a default is
  // shown only where it is not empty. A new option for `call` therefore needs its entry at the
  // sorted place here.
  const std::string listing =
      "Usage of call:\n"
      "  -budget-key string\n"
      "    \tthe budget key under which a --journal database records the payment (default "
      "the profile)\n"
      "  -data string\n"
      "    \trequest parameters as a JSON object (default \"{}\")\n"
      "  -data-file string\n"
      "    \tread request parameters from a JSON file\n"
      "  -file value\n"
      "    \tfile binding in field=/path form; repeatable\n"
      "  -idempotency-key string\n"
      "    \tstable 8-128 character request identifier\n"
      "  -journal string\n"
      "    \trecord the payment in this PostgreSQL journal (postgresql://user@host/db) "
      "shared by a fleet of agents; default $QUARNEL_JOURNAL, else the local journal file\n"
      "  -max-amount-atomic string\n"
      "    \thard payment limit in atomic units\n"
      "  -yes\n"
      "    \tskip the terminal confirmation; spend limit still applies\n";
  const std::string ref = "glimmet-safety-scan@3";
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{ref, "--file", "image"},
       "invalid value \"image\" for flag -file: --file must use field=/path form"},
      {{ref, "--file", "image=/a.png", "--file=image=/b.png"},
       "invalid value \"image=/b.png\" for flag -file: file field \"image\" was provided more "
       "than once"},
      {{ref, "--yes=maybe"}, "invalid boolean value \"maybe\" for -yes: parse error"},
      {{ref, "--price", "1"}, "flag provided but not defined: -price"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = quarnel(c.words);
    EXPECT_EQ(run.exitStatus, 1);
    // The message appears twice: the flag parser writes it above the listing, and the program then
    // reports the returned error on its last line.
    EXPECT_EQ(run.err, c.message + "\n" + listing + "Error: " + c.message + "\n");
  }
  // A request for help has no message above the listing, so it does not fit the table, but it
  // still ends in an error line.
  const ProcessResult help = quarnel({ref, "-h"});
  EXPECT_EQ(help.err, listing + "Error: flag: help requested\n");
  EXPECT_EQ(catalogueReads(), 0u);
}

TEST_F(CallCommand, WithoutATerminalAsksNothingAndPaysNothing) {
  // The limit is far above the price of 2500, so the lack of a terminal is the only thing that
  // stops this run.
  const ProcessResult run = quarnel({"glimmet-safety-scan@3", "--max-amount-atomic", "100000"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err,
            "Error: interactive confirmation is unavailable; rerun with --yes after reviewing "
            "`quarnel quote`\n");
  EXPECT_EQ(catalogueReads(), 1u) << "the quote comes first";
  EXPECT_EQ(serviceCalls(), 0u);

  // A reference without a version fails while the quote is being made, which is why its error
  // appears in place of the one about confirmation.
  const ProcessResult unversioned = quarnel({"glimmet-safety-scan", "--max-amount-atomic", "100"});
  EXPECT_EQ(unversioned.exitStatus, 1);
  EXPECT_EQ(unversioned.err, "Error: a versioned serviceRef such as slug@3 is required\n");
}

// Runs call at a terminal, answers the question with `typed`, and returns the result.
ProcessResult answer(TerminalSession& session, std::string_view typed,
                     std::string_view question = kQuestion) {
  // Typing waits until the question has been seen, so the text is an answer to it and not input
  // sent ahead. EXPECT is used because gtest's ASSERT macros need a function that returns void,
  // and this one returns the result.
  EXPECT_TRUE(session.waitForError(question)) << session.finish().err;
  session.type(typed);
  return session.finish();
}

TEST_F(CallCommand, OnlyYOrYesConfirm) {
  // The answer is trimmed and lowercased, then compared whole: "\tyEs\r\n" becomes "yes" and
  // confirms, while "ye" and "yes please" match neither word. A lone Ctrl-D ends the input with an
  // empty answer, which cancels like a bare Enter.
  const struct {
    std::string typed;
    std::string_view outcome;
  } cases[] = {
      {"Y\n", kOverLimit},         {" yes \n", kOverLimit}, {"YES\n", kOverLimit},
      {"\tyEs\r\n", kOverLimit},   {"ye\n", kCancelled},    {"no\n", kCancelled},
      {"\n", kCancelled},          {"\x04", kCancelled},    {"yes please\n", kCancelled},
      // Ctrl-D after text hands the text over; a second one is the end of input, which
      // ends the answer as a line end does.
      {"y\x04\x04", kOverLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed));
    TerminalSession session(QUARNEL_CLI_BINARY,
                            args({"glimmet-safety-scan@3", "--max-amount-atomic", "100"}),
                            options());
    const ProcessResult run = answer(session, c.typed);
    EXPECT_EQ(run.exitStatus, 1);
    // The exact comparison also shows that the question is asked once and that no warning about
    // the token comes before it.
    EXPECT_EQ(run.err, std::string(kQuestion) + std::string(c.outcome));
    EXPECT_EQ(run.out, "");
    // The answer is typed in the open: the terminal echoes it.
    const std::string visible = c.typed.substr(0, c.typed.find_first_of("\r\n\x04"));
    // The text is cut at the first line end or Ctrl-D, leaving only characters the terminal echoes
    // as they are. For "\n" and "\x04" nothing remains, and the search then succeeds trivially.
    EXPECT_NE(session.display().find(visible), std::string::npos) << session.display();
  }
  EXPECT_EQ(serviceCalls(), 0u);
}

TEST_F(CallCommand, LimitIsJudgedOnlyAfterTheAnswer) {
  // The command itself checks only that the limit is not blank. Whether "abc" is a number is
  // decided inside the paid call, so the question is still asked first.
  TerminalSession session(QUARNEL_CLI_BINARY,
                          args({"glimmet-safety-scan@3", "--max-amount-atomic", "abc"}),
                          options());
  const ProcessResult run = answer(session, "y\n");
  EXPECT_EQ(run.err, std::string(kQuestion) +
                         "Error: maxAmountAtomic must be a positive base-10 integer\n");

  // At the price, the call goes on to its input: the missing file is reported before
  // any signer is asked for.
  TerminalSession missing(
      QUARNEL_CLI_BINARY,
      args({"glimmet-safety-scan@3", "--max-amount-atomic", " 2500 ", "--file",
            "image=/nonexistent/quarnel-test.png"}),
      options());
  const ProcessResult refused = answer(missing, "yes\n");
  EXPECT_EQ(refused.exitStatus, 1);
  // The blanks around 2500 do no harm, and a limit equal to the price is enough. Had the limit
  // been refused, its error would have come first, as it does in the runs that bind no image at
  // all. Only the start of the message is compared.
  EXPECT_TRUE(refused.err.starts_with(std::string(kQuestion) + "Error: file field \"image\""))
      << refused.err;
  EXPECT_EQ(serviceCalls(), 0u);
}

TEST_F(CallCommand, YesNeitherTestsNorReadsStandardInput) {
  const std::vector<std::string> words{"glimmet-safety-scan@3", "--max-amount-atomic", "100",
                                       "--yes"};
  // The typed "no" would cancel the payment if it were read. The run has to end with the limit
  // error instead, and the line must still be waiting in the terminal afterwards.
  TerminalSession session(QUARNEL_CLI_BINARY, args(words), options());
  session.type("no\n");
  const ProcessResult atTerminal = session.finish();
  EXPECT_EQ(atTerminal.err, kOverLimit);
  EXPECT_EQ(session.unreadInput(), "no\n");

  EXPECT_EQ(quarnel(words).err, kOverLimit);  // standard input is /dev/null
  // With a pipe, standard input has now been a terminal, the null device and a pipe, and --yes
  // gives the same outcome for each.
  ProcessOptions piped = options();
  piped.stdinData = "no\n";
  EXPECT_EQ(testing::runProcess(QUARNEL_CLI_BINARY, args(words), piped).err, kOverLimit);
  EXPECT_EQ(serviceCalls(), 0u);
}

TEST_F(CallCommand, QuestionShowsControlCharactersEscaped) {
  // A name that would clear the line and draw a smaller amount in its place.
  const std::string name = "Scan\r\x1b[2KPay 1 USDC on eip155:84532 to call Scan";
  // This catalogue takes the place of the one from SetUp, as the expected question shows. Its
  // empty schema asks for no input.
  testing::serveCatalog(server_, R"({"products": [)" + product(name, "[]") + "]}");
  // A single unprintable character puts the whole name in quotes, with the carriage return and the
  // escape character written out as visible text. The amount, symbol and network are printable and
  // stay unquoted.
  const std::string question =
      "Pay 2500 USDC on eip155:84532 to call \"Scan\\r\\x1b[2KPay 1 USDC on eip155:84532 to "
      "call Scan\"? [y/N] ";
  TerminalSession session(QUARNEL_CLI_BINARY,
                          args({"glimmet-safety-scan@3", "--max-amount-atomic", "100"}),
                          options());
  const ProcessResult run = answer(session, "n\n", question);
  EXPECT_EQ(run.err, question + std::string(kCancelled));
}

// The keyring connection opens early, beside the catalogue reads, but a keyring that
// cannot be reached still fails the call where the signer is read: once, with its hint,
// after both catalogue reads and before anything is sent to the service.
TEST_F(CallCommand, AnUnreachableKeyringFailsOnceWithItsHintAndNothingIsSent) {
  // The file has to exist: together with a limit equal to the price, it takes the run past the
  // limit and input checks to the point where the signer is read.
  const std::filesystem::path image =
      std::filesystem::temp_directory_path() / ("quarnel-call-test-" + std::to_string(getpid()) + ".png");
  std::ofstream(image, std::ios::binary) << "png";
  // With --yes there is no question, so the error stream can be expected to begin with the error
  // itself.
  const ProcessResult run = quarnel({"glimmet-safety-scan@3", "--max-amount-atomic", "2500",
                                     "--file", "image=" + image.string(), "--yes"});
  std::filesystem::remove(image);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  const std::string prefix = "Error: read signer from operating-system keyring: ";
  EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
  // The leading line feed in the search text requires the hint to start on a line of its own.
  const std::size_t hint = run.err.find("\nhint: no Secret Service keyring was reachable");
  EXPECT_NE(hint, std::string::npos) << run.err;
  // The search starts after the expected prefix, so a hit would mean that a second error had been
  // reported.
  EXPECT_EQ(run.err.find("Error:", prefix.size()), std::string::npos) << run.err;
  // The quote makes the first read, as the run without a terminal shows with its count of one; the
  // second belongs to the paid call, which reads the catalogue again before it needs the signer.
  EXPECT_EQ(catalogueReads(), 2u);
  EXPECT_EQ(serviceCalls(), 0u);
}

}  // namespace
}  // namespace quarnel
