// The quarnel-demo-market program as scripts and other programs' tests use it: start
// it on a free port, read the base URL from the ready file, stop it with SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "quarnel/testing/subprocess.h"

extern char** environ;

namespace quarnel::demo {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Program, ReportsItsAddressAndStopsCleanly) {
  const fs::path dir = fs::temp_directory_path() / ("demo-market-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path ready = dir / "ready";
  const fs::path out = dir / "out";
  const std::string program = QUARNEL_DEMO_MARKET_BINARY;
  std::vector<std::string> args{program, "--listen", "127.0.0.1:0", "--ready-file", ready};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The ready file appears whole once the server listens; give a slow machine a minute.
  for (int i = 0; i < 6000 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string baseURL = readFile(ready);
  EXPECT_TRUE(baseURL.starts_with("http://127.0.0.1:")) << baseURL;
  httplib::Client client(baseURL);
  const auto products = client.Get("/v1/products");
  EXPECT_TRUE(products && products->status == 200);

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(out), "demo marketplace listening on " + baseURL + "\n");
  EXPECT_FALSE(fs::exists(ready)) << "the ready file outlived the server";
  fs::remove_all(dir);
}

TEST(Program, RefusesBadSettings) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--no-such-option"}, 2},
      {{"--listen", "8402"}, 2},
      {{"--catalog", "/nonexistent/catalog.json"}, 1},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    const testing::ProcessResult result = testing::runProcess(QUARNEL_DEMO_MARKET_BINARY, c.args);
    EXPECT_EQ(result.exitStatus, c.status) << c.args.front() << ": " << result.err;
    EXPECT_TRUE(result.out.empty()) << c.args.front() << " started a server";
  }
}

}  // namespace
}  // namespace quarnel::demo
