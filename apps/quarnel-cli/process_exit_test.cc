// The way out of the quarnel process: the program leaves without the libraries' clean-up
// at exit, so these runs check that what it wrote still arrives whole, on a pipe and in
// a regular file, with the exit status of the command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quarnel/testing/catalog_fixture.h"
#include "quarnel/testing/local_server.h"
#include "quarnel_program.h"

namespace quarnel::testing {
namespace {

// A catalogue of 600 products with long descriptions, so that a search for 100 of them
// prints far more than a pipe or a stdio buffer holds.
std::string largeCatalog() {
  std::string body = R"({"products": [)";
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(1000 + i).substr(1);
    if (i > 0) body += ',';
    body += R"({"id": "p)" + n + R"(", "slug": "svc-)" + n + R"(", "description": "bulk )" +
            std::string(1500, 'a' + i % 26) + R"(", "version": 1})";
  }
  return body + "]}";
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// quarnel args... with standard output sent by the shell to `target` (a path); the
// result's out is empty, err is the program's standard error.
ProcessResult quarnelWritingTo(const std::string& target, const std::vector<std::string>& args) {
  ProcessOptions options = cleanQuarnelEnvironment();
  options.setEnv["QUARNEL_TEST_OUT"] = target;
  std::vector<std::string> words = {"-c", R"(exec "$0" "$@" >"$QUARNEL_TEST_OUT")",
                                    QUARNEL_CLI_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return runProcess("/bin/sh", words, options);
}

class ProcessExit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarnel-exit-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ProcessExit, LargeOutputArrivesWholeOnAPipeAndInAFile) {
  LocalServer server;
  serveCatalog(server, largeCatalog());
  const std::vector<std::string> args = {"--base-url", server.baseURL(), "services",
                                         "search",     "--limit",        "100",
                                         "bulk"};
  const ProcessResult piped = runQuarnel(args);
  ASSERT_EQ(piped.exitStatus, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_GT(piped.out.size(), 100'000u);  // more than a pipe holds at once
  EXPECT_EQ(piped.out.substr(piped.out.size() - 2), "}\n");

  const std::filesystem::path file = dir_ / "out.json";
  const ProcessResult toFile = quarnelWritingTo(file.string(), args);
  EXPECT_EQ(toFile.exitStatus, 0) << toFile.err;
  EXPECT_EQ(toFile.err, "");
  EXPECT_EQ(fileText(file), piped.out);
}

TEST_F(ProcessExit, StatusesAndErrorLinesAreKept) {
  struct Case {
    std::string target;  // where standard output goes; empty: a pipe
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string file = (dir_ / "version.txt").string();
  const Case cases[] = {
      {"", {"version"}, 0, "0.1.0\n", ""},
      {file, {"version"}, 0, "0.1.0\n", ""},
      {"", {"--base-url", "ftp://x", "quote", "a@1"}, 1, "",
       "Error: base URL must be an absolute HTTP or HTTPS URL\n"},
      {file, {"frobnicate"}, 1, "", "Error: unknown command \"frobnicate\"; run `quarnel help`\n"},
      // Output that cannot be written fails the command, on every way out.
      {"/dev/full", {"version"}, 1, "", "Error: write output: No space left on device\n"},
      {"/dev/full", {"help"}, 1, "", "Error: write output: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + ::testing::PrintToString(c.args));
    std::filesystem::remove(file);
    const ProcessResult run = c.target.empty() ? runQuarnel(c.args) : quarnelWritingTo(c.target, c.args);
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.err, c.err);
    if (c.target.empty()) {
      EXPECT_EQ(run.out, c.out);
    } else if (c.target == file) {
      EXPECT_EQ(fileText(file), c.out);
    }
  }
}

}  // namespace
}  // namespace quarnel::testing
