// Opening a file below a directory without leaving it, whatever symbolic links are
// swapped in while the path is walked.
#pragma once

#include <expected>
#include <string_view>

namespace quarnel {

// An open file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// How a path is resolved. Kernel uses openat2(2) and falls back to Walk where the
// kernel lacks it (ENOSYS); Walk opens one element at a time with O_NOFOLLOW.
enum class OpenMethod { Kernel, Walk };

// Opens `relative` (elements separated by "/"; empty or "." for the directory itself)
// below the directory `dirFd` with open(2) `flags` (O_CLOEXEC is added). With Kernel,
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: a symbolic link is followed only while it
// stays below the directory. With Walk no symbolic link is followed at all. ".."
// never leaves the directory. Returns the descriptor, or the errno value: EXDEV for a
// path that would leave the directory, ELOOP for a link met on a walk, and those of
// openat(2).
[[nodiscard]] std::expected<UniqueFd, int> openBeneath(int dirFd, std::string_view relative,
                                                       int flags,
                                                       OpenMethod method = OpenMethod::Kernel);

// Opens an absolute path none of whose elements is a symbolic link (RESOLVE_NO_SYMLINKS,
// or a walk from "/"). Errors as for openBeneath.
[[nodiscard]] std::expected<UniqueFd, int> openWithoutLinks(std::string_view absolute, int flags,
                                                            OpenMethod method = OpenMethod::Kernel);

}  // namespace quarnel
