/*
 * Opens paths relative to a directory descriptor and hands back an owning descriptor or the errno
 * value. Both public functions first try one openat2 call, in which the kernel enforces the limits
 * on resolution, and turn to walk when that call is unavailable or the caller asks for it. The
 * walk holds a descriptor for each directory it reaches and opens the next element relative to
 * that, so renaming a parent meanwhile cannot redirect it.
 */
#include "files/safe_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quarnel {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; the self-move check keeps this
    // from closing the one being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

std::expected<UniqueFd, int> result(int fd) {
  // errno is read here, before another call can overwrite it.
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// openat2(2); glibc has no wrapper for it.
std::expected<UniqueFd, int> openat2(int dirFd, const std::string& path, int flags,
                                     std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return result(static_cast<int>(fd));
  }
}

// Empty and "." elements are dropped: "a//./b/" gives "a", "b".
std::vector<std::string> elements(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty() && element != ".") out.emplace_back(element);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return out;
}

// One element at a time, never following a symbolic link.
std::expected<UniqueFd, int> walk(int dirFd, std::string_view relative, int flags) {
  const std::vector<std::string> parts = elements(relative);
  // Refused before anything is opened, so even "a/../b", which stays below the directory, gives
  // EXDEV here.
  for (const std::string& part : parts) {
    if (part == "..") return std::unexpected(EXDEV);
  }
  if (parts.empty()) return result(::openat(dirFd, ".", flags | O_CLOEXEC));
  UniqueFd current;
  // Borrowed from the caller and never closed here; current owns only the directories opened below
  // it.
  int at = dirFd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = result(
        ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A link where a directory is expected is a link met, not a missing directory.
      struct stat info {};
      if (next.error() == ENOTDIR && ::fstatat(at, parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        return std::unexpected(ELOOP);
      }
      return next;
    }
    // Closes the previous directory, which is no longer needed once next is open.
    current = std::move(*next);
    at = current.get();
  }
  return result(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::expected<UniqueFd, int> openBeneath(int dirFd, std::string_view relative, int flags,
                                         OpenMethod method) {
  if (method == OpenMethod::Kernel) {
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    auto fd = openat2(dirFd, path, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    // Only ENOSYS reaches the walk; a refusal by the kernel is final.
    if (fd || fd.error() != ENOSYS) return fd;
  }
  return walk(dirFd, relative, flags);
}

std::expected<UniqueFd, int> openWithoutLinks(std::string_view absolute, int flags,
                                              OpenMethod method) {
  if (absolute.empty() || absolute.front() != '/') return std::unexpected(EINVAL);
  if (method == OpenMethod::Kernel) {
    auto fd = openat2(AT_FDCWD, std::string(absolute), flags,
                      RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd || fd.error() != ENOSYS) return fd;
  }
  auto root = result(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return root;
  // "/" leaves an empty path, which opens the root itself.
  return walk(root->get(), absolute.substr(1), flags);
}

}  // namespace quarnel
