#include "terminal.h"

#include <signal.h>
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

// The terminal settings of a hidden read in progress, for the signal handler.
struct SavedTerminal {
  std::atomic<bool> active{false};
  int fd = -1;
  termios previous{};
  termios hidden{};
};
SavedTerminal savedTerminal;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Puts the previous settings back, then lets the signal take its default action at
// once. When that action stops the process (Ctrl-Z), it returns here once continued,
// and echo goes off again before the read goes on.
extern "C" void restoreAndReraise(int signal) {
  const int savedErrno = errno;
  const bool active = savedTerminal.active.load();
  if (active) tcsetattr(savedTerminal.fd, TCSANOW, &savedTerminal.previous);
  struct sigaction byDefault {}, ours {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signal, &byDefault, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(signal, &ours, nullptr);
  if (active && savedTerminal.active.load()) {
    tcsetattr(savedTerminal.fd, TCSANOW, &savedTerminal.hidden);
  }
  errno = savedErrno;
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
    savedTerminal.previous = previous_;
    savedTerminal.hidden = hidden;
    savedTerminal.active.store(true);
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      struct sigaction action {};
      action.sa_handler = restoreAndReraise;
      sigemptyset(&action.sa_mask);
      sigaction(kRestoringSignals[i], nullptr, &oldActions_[i]);
      // A signal that the process was told to ignore stays ignored.
      if (oldActions_[i].sa_handler != SIG_IGN) sigaction(kRestoringSignals[i], &action, nullptr);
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
  void restore() {
    if (!savedTerminal.active.load()) return;
    if (enabled_) tcsetattr(fd_, TCSANOW, &previous_);
    savedTerminal.active.store(false);
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], &oldActions_[i], nullptr);
    }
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

Result<void> readHiddenLine(int fd, SecretBuffer& line) {
  EchoOff echoOff(fd);
  QUARNEL_TRY(echoOff.enable());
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
      line.pop_back();  // overwrites the byte removed
    } else if (byte != '\r') {
      if (!line.push_back(byte)) return fail("cannot allocate memory for the line read");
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

void clearBytes(SecretBuffer& buffer) {
  if (buffer.empty()) return;
  buffer.clear();
}

}  // namespace quarnel::cli
