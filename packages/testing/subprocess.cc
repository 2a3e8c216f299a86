/*
 * Runs a child program to its end with its standard streams redirected, and returns what it wrote
 * and how it ended. Two helpers turn the options and arguments into the null-terminated arrays
 * that posix_spawn takes. One poll loop then feeds the input and drains both outputs together, so
 * that neither process waits on a full pipe. The child is reaped only after both of its outputs
 * have closed.
 */
#include "quarnel/testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quarnel::testing {
// Going through a map leaves one entry per name, sorted by name.
std::vector<std::string> environmentFor(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes before setting, so a name in both lists ends up set.
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.setEnv) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The pointers borrow the strings' own storage: `texts` must outlive the result and stay unchanged
// while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}


ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec leaves the child only the copies made on 0, 1 and 2. If it inherited the write
  // end of its own input, it would never see that input end.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinData) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (options.workingDirectory) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvPtrs = pointers(argv);
  auto env = environmentFor(options);
  auto envPtrs = pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPtrs.data(),
                             envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here, or reading the outputs would never report end of file
  // and the loop below would not finish.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }

  ProcessResult result;
  std::string input = options.stdinData.value_or("");
  std::size_t written = 0;
  int inFd = inPipe[1];
  bool inputSent = false;
  const auto outputLines = [&] {
    return static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
  };
  if (input.empty() && options.closeStdinAfterLines == 0) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of more than the pipe holds could wait on a child that is itself waiting
    // for its output to be read.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // Writing to a child that has closed its input must fail with an error, not end this process.
  // The setting stays in force after the call.
  signal(SIGPIPE, SIG_IGN);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
    if (inFd >= 0 && !inputSent) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == input.size()) {
          inputSent = true;
          if (w < 0 || options.closeStdinAfterLines == 0) {
            close(inFd);
            inFd = -1;
          }
        }
        continue;
      }
      char buffer[65536];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      const bool isOut = fds[i].fd == outPipe[0];
      if (r <= 0) {
        (isOut ? outOpen : errOpen) = false;
      } else {
        (isOut ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
      }
      // Input that is fully sent may be held open until standard output has enough lines: with
      // closeStdinAfterLines = 2, the pipe closes once "a\nb\n" has arrived.
      if (isOut && inFd >= 0 && inputSent && outputLines() >= options.closeStdinAfterLines) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace quarnel::testing
