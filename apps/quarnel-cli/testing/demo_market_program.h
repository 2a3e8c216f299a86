// The quarnel-demo-market program for the CLI's end-to-end tests: started on a free
// loopback port (and, when asked, a second listener, another origin), read through its
// control paths, stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace quarnel::testing {

class DemoMarketProgram {
 public:
  // Starts the program with these options besides --listen and --ready-file.
  explicit DemoMarketProgram(std::vector<std::string> options = {});
  ~DemoMarketProgram();
  DemoMarketProgram(const DemoMarketProgram&) = delete;
  DemoMarketProgram& operator=(const DemoMarketProgram&) = delete;

  // "http://127.0.0.1:PORT"; empty when the program did not start.
  [[nodiscard]] const std::string& baseURL() const { return baseURL_; }
  // A directory of its own for the test's files, removed at the end.
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // GET or POST one control path; its JSON answer, or null (and a test failure) when
  // it did not answer 200.
  [[nodiscard]] boost::json::value control(const std::string& method, const std::string& path,
                                           const std::string& body = "") const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string baseURL_;
};

}  // namespace quarnel::testing
