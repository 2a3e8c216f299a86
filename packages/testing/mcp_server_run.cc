/*
 * Feeds JSON-RPC lines to an MCP server inside the test process and collects its answers.
 * runServer hands over the whole input at once and returns when serve does. PipeServer runs serve
 * on its own thread between two pipes, so a test can react to one answer before sending the next
 * line.
 */
#include "quarnel/testing/mcp_server_run.h"

#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quarnel::testing {

namespace json = boost::json;

// id and params are pasted in as raw JSON, so a string id must bring its own quotes: id 1, method
// ping and params {} end in "id":1,"method":"ping","params":{}}.
std::string request(const std::string& id, std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}\n";
}

std::string callTool(const std::string& id, std::string_view tool, std::string_view arguments) {
  return request(id, "tools/call",
                 R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}");
}

Run runServer(const mcp::Server& server, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  Run run{server.serve(Context::background(), in, out), {}};
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) run.answers.push_back(json::parse(line));
  return run;
}

// The first match wins; null means that no answer has this id.
json::value answerFor(const std::vector<json::value>& answers, const json::value& id) {
  for (const json::value& a : answers) {
    if (a.at("id") == id) return a;
  }
  return nullptr;
}

PipeServer::PipeServer(const mcp::Server& server) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  toServer_ = in[1];
  fromServer_ = out[0];
  // The server is held by reference and must outlive the thread. The thread owns r and w, and
  // closing w is what shows the reader the end of the output.
  thread_ = std::thread([this, &server, r = in[0], w = out[1]] {
    status_ = server.serve(Context::background(), r, w);
    ::close(r);
    ::close(w);
  });
}

PipeServer::~PipeServer() {
  closeInput();
  if (thread_.joinable()) {
    char buf[4096];
    // Drains answers nobody took: a server blocked on a full pipe would never return, and the join
    // would hang.
    while (::read(fromServer_, buf, sizeof buf) > 0) {
    }
    thread_.join();
  }
  ::close(fromServer_);
}

void PipeServer::send(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(toServer_, text.data(), text.size());
    ASSERT_GT(n, 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

json::value PipeServer::next() {
  for (;;) {
    // One read may bring several lines or part of one, so the rest waits in pending_. If A and B
    // arrive together, this call returns A and the next returns B without polling.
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

void PipeServer::closeInput() {
  if (toServer_ >= 0) ::close(toServer_);
  toServer_ = -1;
}

Result<void> PipeServer::finish() {
  closeInput();
  // Joined before status_ is read, because the thread writes it. By then w is closed too, so a
  // read of 0 shows that the pipe is empty.
  thread_.join();
  char buf[1];
  EXPECT_EQ(::read(fromServer_, buf, sizeof buf), 0) << "answers left unread";
  EXPECT_EQ(pending_, "") << "answers left unread";
  return status_;
}

}  // namespace quarnel::testing
