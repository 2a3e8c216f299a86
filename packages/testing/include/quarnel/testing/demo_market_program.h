// The quarnel-demo-market program for the programs' end-to-end tests: started on a free
// loopback port (and, when asked, a second listener, another origin), read through its
// control paths, stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace quarnel::testing {

class DemoMarketProgram {
 public:
  // Starts the program at path `program` with these options besides --listen and
  // --ready-file.
  explicit DemoMarketProgram(std::string program, std::vector<std::string> options = {});
  ~DemoMarketProgram();
  DemoMarketProgram(const DemoMarketProgram&) = delete;
  DemoMarketProgram& operator=(const DemoMarketProgram&) = delete;

  // "http://127.0.0.1:PORT"; empty when the program did not start.
  [[nodiscard]] const std::string& baseURL() const { return baseURL_; }
  // A directory of its own for the test's files, removed at the end. It also holds
  // the program's ready file ("ready") and its standard output ("stdout").
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // Stops the program with SIGTERM and waits for it; its exit status, or -1 when it
  // was not running or did not exit normally. The destructor calls it.
  int stop();

  // GET or POST one control path; its JSON answer, or null (and a test failure) when
  // it did not answer 200.
  [[nodiscard]] boost::json::value control(const std::string& method, const std::string& path,
                                           const std::string& body = "") const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string baseURL_;
};

// A suite of CLI tests against one marketplace program, started for the whole suite,
// with the test key (keyring_support.h) imported under a profile; each test begins with
// the marketplace reset. Only inside the throwaway keyring (quarnel_keyring_test).
class DemoMarketSuite : public ::testing::Test {
 public:
  struct Setup {
    std::string cli;      // the quarnel program
    std::string market;   // the quarnel-demo-market program
    std::string profile;  // where the test key is imported
    std::vector<std::string> marketOptions = {};
  };

 protected:
  // For a suite's SetUpTestSuite: starts the marketplace and imports the key.
  static void startSuite(Setup setup);
  static void TearDownTestSuite();
  // The marketplace listens on loopback and its state is reset.
  void SetUp() override;

  static inline DemoMarketProgram* market_ = nullptr;
};

}  // namespace quarnel::testing
