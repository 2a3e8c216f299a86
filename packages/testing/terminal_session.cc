/*
 * Runs a program as the foreground job of a pseudo-terminal, with its output and errors on
 * separate pipes, so that a test can type to it and watch it. The constructor forks a supervisor,
 * which opens a session, forks the job and reports the job's process id through a pipe. While a
 * test waits, snapshots of the job's /proc texts alternate with pump, which collects whatever has
 * arrived. finish drains the outputs, reaps the supervisor and settles the result; without it, the
 * destructor kills the job.
 */
#include "quarnel/testing/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>


namespace quarnel::testing {
namespace {

// A limit that only a hung program reaches; no test depends on it.
constexpr std::chrono::seconds kSafetyLimit{30};
// The longest that one pump waits for data while a condition is pending, so that conditions not
// tied to output, such as the echo setting, are rechecked often.
constexpr std::chrono::milliseconds kPollStep{20};

// The -1 makes a second close harmless, and pump reads it as "this output has ended".
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The whole file, or what could be read of it (a /proc file vanishes with its process).
std::string readWholeFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The job, after fork: its own process group in the terminal's foreground, the
// terminal as standard input, default signal handling, then the program.
[[noreturn]] void execJob(int terminal, int out, int err, const char* directory,
                          const char* program, char* const* argv, char* const* envp) {
  // Both the job and its supervisor make this call and the next, so the order in which they run
  // after the fork does not matter.
  setpgid(0, 0);
  tcsetpgrp(terminal, getpid());  // SIGTTOU is still ignored here
  dup2(terminal, 0);
  dup2(out, 1);
  dup2(err, 2);
  // Ignored signals and the signal mask survive execve, so without these resets the program would
  // start with SIGTTOU ignored.
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (directory != nullptr && chdir(directory) != 0) _exit(127);
  execve(program, argv, envp);
  _exit(127);
}

// The supervisor, after fork: leads a new session whose controlling terminal is the
// pseudo-terminal, starts the job, reports its process id and ends as the job ends.
// Only async-signal-safe calls: the test process may have other threads.
[[noreturn]] void superviseJob(int terminal, int master, int out, int err, int report,
                               const char* directory, const char* program, char* const* argv,
                               char* const* envp) {
  close(master);
  // Only a session leader without a controlling terminal can acquire one, so this must come before
  // TIOCSCTTY.
  setsid();
  if (ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(126);
  // Setting the foreground group from a background group raises SIGTTOU, which would stop the
  // caller by default.
  signal(SIGTTOU, SIG_IGN);
  const pid_t job = fork();
  if (job < 0) _exit(126);
  if (job == 0) execJob(terminal, out, err, directory, program, argv, envp);
  setpgid(job, job);
  tcsetpgrp(terminal, job);
  // With these copies open, the test would see the outputs end only when the supervisor exits, not
  // when the job closes them.
  close(out);
  close(err);
  if (write(report, &job, sizeof job) != static_cast<ssize_t>(sizeof job)) _exit(126);
  close(report);
  int status = 0;
  // Without WUNTRACED this returns only when the job ends, so a job that is merely stopped keeps
  // its supervisor.
  while (waitpid(job, &status, 0) < 0) {
    if (errno != EINTR) _exit(126);
  }
  // A job killed by SIGKILL (9) gives 128 + 9 = 137; finish maps such codes to -1.
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

TerminalSession::TerminalSession(const std::string& program,
                                 const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  int outPipe[2], errPipe[2], reportPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(reportPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Everything that allocates is done before the fork, as the child may make only
  // async-signal-safe calls.
  auto argvPtrs = pointers(argv);
  auto env = environmentFor(options);
  auto envPtrs = pointers(env);
  const char* directory =
      options.workingDirectory ? options.workingDirectory->c_str() : nullptr;

  supervisor_ = fork();
  if (supervisor_ < 0) throw std::runtime_error("fork failed");
  if (supervisor_ == 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    close(reportPipe[0]);
    superviseJob(slave_, master_, outPipe[1], errPipe[1], reportPipe[1], directory,
                 program.c_str(), argvPtrs.data(), envPtrs.data());
  }
  // Were the report pipe's write end left open here, the read below would block forever if the
  // supervisor died before reporting.
  close(outPipe[1]);
  close(errPipe[1]);
  close(reportPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  pid_t job = -1;
  ssize_t n = 0;
  do {
    n = read(reportPipe[0], &job, sizeof job);
  } while (n < 0 && errno == EINTR);
  close(reportPipe[0]);
  // End of file (n = 0) means that the supervisor gave up before reporting. A program that cannot
  // be executed is not noticed here: its job has an id already, and finish returns status 127.
  if (n != static_cast<ssize_t>(sizeof job)) {
    throw std::runtime_error("the terminal session could not start " + program);
  }
  job_ = job;
  signal(SIGPIPE, SIG_IGN);
}

TerminalSession::~TerminalSession() {
  // After finish the process ids are reaped and may belong to other processes, so they must not be
  // signalled.
  if (!finished_) {
    kill(job_, SIGKILL);
    int status = 0;
    waitpid(supervisor_, &status, 0);
  }
  closeFd(master_);
  closeFd(slave_);
  closeFd(out_);
  closeFd(err_);
}

// Bytes written to the master arrive as if typed, so with the usual terminal settings "\x03"
// interrupts the job.
void TerminalSession::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to terminal: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits at most `wait` for data and makes one read from each source that is ready. Returns false
// once both pipes have ended; the terminal's display does not count, and a failed poll reports
// them as still open.
bool TerminalSession::pump(std::chrono::milliseconds wait) {
  pollfd fds[3];
  std::string* sinks[3];
  nfds_t count = 0;
  fds[count] = {master_, POLLIN, 0};
  sinks[count++] = &display_;
  if (out_ >= 0) {
    fds[count] = {out_, POLLIN, 0};
    sinks[count++] = &result_.out;
  }
  if (err_ >= 0) {
    fds[count] = {err_, POLLIN, 0};
    sinks[count++] = &result_.err;
  }
  if (poll(fds, count, static_cast<int>(wait.count())) < 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (fds[i].fd == out_) {
      closeFd(out_);
    } else if (fds[i].fd == err_) {
      closeFd(err_);
    }
  }
  return out_ >= 0 || err_ >= 0;
}

void TerminalSession::snapshotProcess() {
  const std::string proc = "/proc/" + std::to_string(job_);
  for (const char* file : {"/cmdline", "/environ"}) {
    std::string text = readWholeFile(proc + file);
    // Each distinct text is kept once, so a command line or environment that changes while the job
    // runs adds a further entry.
    if (text.empty() || std::ranges::find(processTexts_, text) != processTexts_.end()) continue;
    processTexts_.push_back(std::move(text));
  }
}

template <class Condition>
bool TerminalSession::waitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    snapshotProcess();
    // Once both outputs have ended, the condition gets one last check, because that pump may have
    // brought the awaited text.
    if (!pump(kPollStep)) return condition();
  }
  return false;
}

// Searches all error output since the start, so text that arrived before the call matches at once.
bool TerminalSession::waitForError(std::string_view text) {
  return waitFor([&] { return result_.err.find(text) != std::string::npos; });
}

bool TerminalSession::waitForEcho(bool on) {
  return waitFor([&] {
    termios settings{};
    // A pseudo-terminal's master reports the settings of its terminal side.
    if (tcgetattr(master_, &settings) != 0) return false;
    return ((settings.c_lflag & ECHO) != 0) == on;
  });
}

bool TerminalSession::waitUntilStopped() {
  return waitFor([&] {
    const std::string stat = readWholeFile("/proc/" + std::to_string(job_) + "/stat");
    // The command name stands in parentheses and may itself contain ")" or spaces, so the last one
    // counts: in "12 (a) b) T 1" the state is the T two places after it.
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
  });
}

void TerminalSession::resume() { kill(job_, SIGCONT); }

ProcessResult TerminalSession::finish() {
  if (finished_) return result_;
  const auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
  bool open = true;
  while (open && std::chrono::steady_clock::now() < deadline) {
    snapshotProcess();
    open = pump(kPollStep);
  }
  if (open) kill(job_, SIGKILL);  // hung: the status below reports the signal
  int status = 0;
  while (waitpid(supervisor_, &status, 0) < 0 && errno == EINTR) {
  }
  while (pump(std::chrono::milliseconds(0))) {
  }
  // What the terminal still holds for display.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // slave_ is still open in this process, so a blocking read would wait for more display output
  // and never report an end.
  char buffer[4096];
  for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) {
    display_.append(buffer, static_cast<std::size_t>(n));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  // Exit code 3 stays 3, while 137 becomes -1, as does any code from 128 up that the program
  // returns itself.
  result_.exitStatus = code < 128 ? code : -1;
  finished_ = true;
  return result_;
}

// Returns what was typed but never read by the job. While the terminal is in line mode, an
// unfinished line is not included. The non-blocking flag is shared with the job's standard input,
// so a job that is still running would be affected too.
std::string TerminalSession::unreadInput() {
  fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK);
  std::string unread;
  char buffer[4096];
  for (ssize_t n; (n = read(slave_, buffer, sizeof buffer)) > 0;) {
    unread.append(buffer, static_cast<std::size_t>(n));
  }
  return unread;
}

}  // namespace quarnel::testing
