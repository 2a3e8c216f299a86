#include "terminal.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace quarnel::cli {
namespace {

constexpr std::size_t kLineBufferSize = 4096;

Error systemError(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// Terminal settings to put back if a signal ends the process during a hidden read.
struct SavedTerminal {
  std::atomic<bool> active{false};
  int fd = -1;
  termios settings{};
};
SavedTerminal savedTerminal;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

extern "C" void restoreAndReraise(int signal) {
  if (savedTerminal.active.load()) {
    tcsetattr(savedTerminal.fd, TCSANOW, &savedTerminal.settings);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Switches echo off for its lifetime and restores the previous settings after.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  Result<void> enable() {
    if (tcgetattr(fd_, &previous_) != 0) return fail(systemError("read terminal settings"));
    termios hidden = previous_;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ICANON | ISIG;
    hidden.c_iflag |= ICRNL;
    savedTerminal.fd = fd_;
    savedTerminal.settings = previous_;
    savedTerminal.active.store(true);
    for (int s : kRestoringSignals) {
      struct sigaction action {};
      action.sa_handler = restoreAndReraise;
      sigemptyset(&action.sa_mask);
      sigaction(s, &action, &oldActions_[index(s)]);
    }
    if (tcsetattr(fd_, TCSAFLUSH, &hidden) != 0) {
      const Error e = systemError("switch terminal echo off");
      restore();
      return fail(e);
    }
    enabled_ = true;
    return {};
  }
  ~EchoOff() { restore(); }

 private:
  static std::size_t index(int s) {
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      if (kRestoringSignals[i] == s) return i;
    }
    return 0;
  }
  void restore() {
    if (!savedTerminal.active.load()) return;
    if (enabled_) tcsetattr(fd_, TCSANOW, &previous_);
    savedTerminal.active.store(false);
    for (int s : kRestoringSignals) sigaction(s, &oldActions_[index(s)], nullptr);
    enabled_ = false;
  }

  int fd_;
  bool enabled_ = false;
  termios previous_{};
  struct sigaction oldActions_[std::size(kRestoringSignals)] {};
};

// One byte, retrying interruptions; 0 at the end of input.
ssize_t readByte(int fd, char& byte) {
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

Result<void> readHiddenLine(int fd, std::string& line) {
  EchoOff echoOff(fd);
  if (auto enabled = echoOff.enable(); !enabled) return enabled;
  for (;;) {
    char byte = 0;
    const ssize_t n = readByte(fd, byte);
    if (n < 0) return fail(systemError("read terminal"));
    if (n == 0) {
      if (line.empty()) return fail("EOF");
      return {};
    }
    if (byte == '\n') return {};
    if (byte == '\b') {
      if (!line.empty()) {
        line.back() = '\0';
        line.pop_back();
      }
    } else if (byte != '\r') {
      line.push_back(byte);
    }
  }
}

Result<std::string> readLine(int fd) {
  std::string line;
  line.reserve(kLineBufferSize);
  for (;;) {
    char byte = 0;
    const ssize_t n = readByte(fd, byte);
    if (n < 0) return fail(systemError("read standard input"));
    if (n == 0) return line;
    line.push_back(byte);
    if (byte == '\n') return line;
  }
}

void clearBytes(std::string& buffer) {
  if (buffer.empty()) return;
  explicit_bzero(buffer.data(), buffer.size());
}

}  // namespace quarnel::cli
