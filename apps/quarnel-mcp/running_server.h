// The quarnel-mcp program under test on a pair of pipes, and a marketplace that holds
// its calls in flight by never answering them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/testing/loopback_listener.h"
#include "quarnel/testing/subprocess.h"

namespace quarnel::testing {

using Clock = std::chrono::steady_clock;

// A loopback listener that takes connections and never answers them.
class SilentMarket {
 public:
  SilentMarket() {
    const auto listener = testing::listenOnLoopback(8);
    if (!listener) throw std::runtime_error("listening on loopback");
    fd_ = listener->fd;
    port_ = listener->port;
  }
  ~SilentMarket() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  SilentMarket(const SilentMarket&) = delete;
  SilentMarket& operator=(const SilentMarket&) = delete;

  [[nodiscard]] std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits up to a minute for a client to connect; the connection stays open, unanswered.
  [[nodiscard]] bool connected() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// quarnel-mcp on a pair of pipes that the test holds.
class RunningServer {
 public:
  explicit RunningServer(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    toServer_ = in[1];
    fromServer_ = out[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv{QUARNEL_MCP_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp = testing::pointers(argv);
    testing::ProcessOptions options;
    options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_DEBUG"};
    std::vector<std::string> env = testing::environmentFor(options);
    std::vector<char*> envp = testing::pointers(env);
    const int spawned =
        ::posix_spawn(&pid_, QUARNEL_MCP_BINARY, &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("starting quarnel-mcp");
  }
  // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unknown.
  [[nodiscard]] long memoryKiB(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
        return std::stol(line.substr(field.size() + 1));
      }
    }
    return 0;
  }

  ~RunningServer() {
    closeInput();
    closeOutput();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  void send(const std::string& line) {
    ASSERT_EQ(::write(toServer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next line the server writes; none when its output ends or a minute passes.
  std::optional<std::string> nextLine() {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd p{fromServer_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(fromServer_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void closeInput() {
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
  }
  void closeOutput() {
    if (fromServer_ >= 0) ::close(fromServer_);
    fromServer_ = -1;
  }

  // The exit status once the program has exited, if it does within `limit`; -1 when
  // a signal ended it.
  std::optional<int> exitStatus(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!status_) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      } else if (Clock::now() >= until) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int toServer_ = -1;
  int fromServer_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace quarnel::testing
