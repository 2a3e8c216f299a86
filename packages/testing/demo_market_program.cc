/*
 * Runs the marketplace as a child process and lets a whole test suite share it. The constructor
 * spawns the program and waits for its ready file, whose content becomes the base URL; control()
 * then talks to it over HTTP, and stop() ends and reaps it. DemoMarketSuite keeps one instance in
 * a static pointer, so startSuite() has to run before any test's SetUp().
 */
#include "quarnel/testing/demo_market_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <httplib.h>

#include "quarnel/testing/keyring_support.h"
#include "quarnel/testing/temp_dir.h"

extern char** environ;

namespace quarnel::testing {

namespace fs = std::filesystem;

DemoMarketProgram::DemoMarketProgram(std::string program, std::vector<std::string> options) {
  // The process ID keeps parallel test programs apart and the counter keeps instances within one
  // program apart, as in "quarnel-cli-market-4321-1" and "-2".
  static int started = 0;
  dir_ = fs::temp_directory_path() /
         ("quarnel-cli-market-" + std::to_string(getpid()) + "-" + std::to_string(++started));
  fs::create_directories(dir_);
  const fs::path ready = dir_ / "ready";
  std::vector<std::string> args{std::move(program), "--listen", "127.0.0.1:0",
                                "--ready-file", ready.string()};
  args.insert(args.end(), options.begin(), options.end());
  // These pointers lead into the strings of args, so they are taken only after the last insertion;
  // growing the vector later would leave them dangling.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const fs::path out = dir_ / "stdout";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn leaves the pid unspecified on failure, so it is reset to keep stop() from
    // signalling an unrelated process. baseURL_ stays empty, which SetUp() reports.
    pid_ = -1;
    return;
  }
  // The ready file appears whole once the server listens; a slow machine gets a minute.
  for (int i = 0; i < 6000 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  baseURL_ = readFile(ready);
}

DemoMarketProgram::~DemoMarketProgram() {
  (void)stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

int DemoMarketProgram::stop() {
  // The guard matters beyond the return value: kill() with 0 or -1 would signal a whole group of
  // processes.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const pid_t waited = waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused by the system, so it is forgotten and a second stop() just
  // returns -1.
  pid_ = -1;
  return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

boost::json::value DemoMarketProgram::control(const std::string& method, const std::string& path,
                                              const std::string& body) const {
  httplib::Client client(baseURL_);
  const auto res =
      method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "application/json");
  // res is empty when no HTTP answer arrived at all, so it is tested before the status is read.
  if (!res || res->status != 200) {
    ADD_FAILURE() << method << " " << path << " failed"
                  << (res ? ": " + std::to_string(res->status) + " " + res->body : "");
    return nullptr;
  }
  return boost::json::parse(res->body);
}

void DemoMarketSuite::startSuite(Setup setup) {
  market_ = new DemoMarketProgram(std::move(setup.market), std::move(setup.marketOptions));
  importKeyAtTerminal(setup.cli, setup.profile);
}

void DemoMarketSuite::TearDownTestSuite() {
  // Deleting the program stops it and removes its directory; deleting null is harmless if
  // startSuite() never ran.
  delete market_;
  market_ = nullptr;
}

void DemoMarketSuite::SetUp() {
  ASSERT_NE(market_, nullptr) << "startSuite was not called";
  ASSERT_TRUE(market_->baseURL().starts_with("http://127.0.0.1:")) << market_->baseURL();
  // A failed reset makes control() return null, which is not an object, so the test ends here
  // rather than running on state left by an earlier one.
  ASSERT_TRUE(market_->control("POST", "/_demo/reset").is_object());
}

}  // namespace quarnel::testing
