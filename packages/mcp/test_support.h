// Shared by the server's tests: running a server on a text, or on pipes that a test
// writes to and reads from while the server runs.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "quarnel/mcp/server.h"

namespace quarnel::mcp::test {

namespace json = boost::json;

// A request line; `params` is JSON text.
inline std::string request(const std::string& id, std::string_view method,
                           std::string_view params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}\n";
}

inline std::string callTool(const std::string& id, std::string_view tool,
                            std::string_view arguments) {
  return request(id, "tools/call",
                 R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}");
}

struct Run {
  Result<void> status;
  std::vector<json::value> answers;  // one per output line
};

// Serves `input` to its end.
inline Run runServer(const Server& server, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  Run run{server.serve(Context::background(), in, out), {}};
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) run.answers.push_back(json::parse(line));
  return run;
}

// The answer with this id, or null.
inline json::value answerFor(const std::vector<json::value>& answers, const json::value& id) {
  for (const json::value& a : answers) {
    if (a.at("id") == id) return a;
  }
  return nullptr;
}

// A server running on a thread of its own, fed and read through pipes.
class PipeServer {
 public:
  explicit PipeServer(const Server& server) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    toServer_ = in[1];
    fromServer_ = out[0];
    thread_ = std::thread([this, &server, r = in[0], w = out[1]] {
      status_ = server.serve(Context::background(), r, w);
      ::close(r);
      ::close(w);
    });
  }
  // Drains the output while the server ends, so that a test that failed half-way
  // cannot leave it blocked on a full pipe.
  ~PipeServer() {
    closeInput();
    if (thread_.joinable()) {
      char buf[4096];
      while (::read(fromServer_, buf, sizeof buf) > 0) {
      }
      thread_.join();
    }
    ::close(fromServer_);
  }

  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(toServer_, text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next answer. Waits at most a minute so that a fault cannot hang the suite.
  json::value next() {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        boost::system::error_code ec;
        json::value answer = json::parse(line, ec);
        if (ec) ADD_FAILURE() << "not a JSON line: " << line.substr(0, 200);
        return answer;
      }
      pollfd p{fromServer_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) {
        ADD_FAILURE() << "no answer from the server";
        return nullptr;
      }
      char buf[4096];
      const ssize_t n = ::read(fromServer_, buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "the server's output ended";
        return nullptr;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void closeInput() {
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
  }

  // Closes the input and waits until serve() returns; then the output holds nothing more.
  Result<void> finish() {
    closeInput();
    thread_.join();
    char buf[1];
    EXPECT_EQ(::read(fromServer_, buf, sizeof buf), 0) << "answers left unread";
    EXPECT_EQ(pending_, "") << "answers left unread";
    return status_;
  }

 private:
  int toServer_ = -1;
  int fromServer_ = -1;
  std::string pending_;
  std::thread thread_;
  Result<void> status_;
};

}  // namespace quarnel::mcp::test
