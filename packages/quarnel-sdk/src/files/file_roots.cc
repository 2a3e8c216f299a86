#include "files/file_roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "quarnel/base/text.h"

namespace quarnel {
namespace {

std::vector<std::string_view> pathElements(std::string_view path) {
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    elements.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  std::erase(elements, std::string_view{});
  return elements;
}

// Cleans an absolute path lexically: drops empty and "." elements and lets each ".."
// remove the element before it ("/.." is "/").
std::string cleanAbsolute(std::string_view absolute) {
  std::vector<std::string_view> kept;
  for (const std::string_view element : pathElements(absolute)) {
    if (element == ".") continue;
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(element);
  }
  if (kept.empty()) return "/";
  std::string out;
  for (const std::string_view element : kept) out.append("/").append(element);
  return out;
}

// The trimmed path, made absolute against the working directory and cleaned.
Result<std::string> absolutePath(std::string_view text) {
  const std::string_view path = trimSpace(text);
  if (path.empty()) return fail("file path is required");
  // A NUL byte would make the operating system see a different, shorter path.
  if (path.find('\0') != std::string_view::npos) return fail("file path is invalid");
  if (path.front() == '/') return cleanAbsolute(path);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail("file path is invalid");
  return cleanAbsolute(cwd.native() + "/" + std::string(path));
}

// The path with every symbolic link resolved; every element must exist.
Result<std::string> resolveLinks(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return fail("file does not exist or cannot be resolved");
  return std::string(resolved.get());
}

Result<std::string> absoluteResolved(std::string_view text) {
  QUARNEL_TRY(const std::string absolute, absolutePath(text));
  return resolveLinks(absolute);
}

// The lexical path of target relative to base, both clean and absolute: "." when they
// are the same, "../x" when target is a sibling of base, and so on.
std::string relativePath(std::string_view base, std::string_view target) {
  const auto from = pathElements(base), to = pathElements(target);
  const auto common = static_cast<std::size_t>(
      std::ranges::mismatch(from, to).in1 - from.begin());
  std::string out;
  for (std::size_t i = common; i < from.size(); ++i) out.append(out.empty() ? ".." : "/..");
  for (std::size_t i = common; i < to.size(); ++i) {
    out.append(out.empty() ? "" : "/").append(to[i]);
  }
  return out.empty() ? "." : out;
}

bool isUnder(std::string_view root, std::string_view file) {
  const std::string relative = relativePath(root, file);
  return relative != ".." && !relative.starts_with("../");
}

// Reads until the end of the file or until `cap` bytes are in; `expected` (the size
// the metadata gave) sizes the first buffer.
Result<std::string> readAtMost(int fd, std::uint64_t cap, std::uint64_t expected) {
  std::string bytes(std::min(expected + 1, cap), '\0');
  std::size_t total = 0;
  while (total < cap) {
    if (total == bytes.size()) bytes.resize(std::min<std::uint64_t>(cap, 2 * bytes.size() + 65536));
    const ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("file cannot be read");
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  bytes.resize(total);
  return bytes;
}

std::unexpected<Error> outsideRoots(std::span<const std::string> roots) {
  return fail(Error::withPayload(ErrOutsideFileRoots, "file is outside the configured MCP file roots",
                                 FileRootsRefusal{{roots.begin(), roots.end()}}));
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Why an open failed, in the words of the design; the path is looked at once more,
// without opening it for reading, to tell a directory or a device from a file that
// may not be read.
std::unexpected<Error> openFailure(int error, const std::function<std::expected<UniqueFd, int>(int)>& open,
                                   std::span<const std::string> roots, bool beneathRoot) {
  if (beneathRoot && (error == EXDEV || error == ELOOP)) return outsideRoots(roots);
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
    return fail("file does not exist or cannot be resolved");
  }
  struct stat info {};
  if (auto probe = open(O_PATH); probe && ::fstat(probe->get(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return fail("path is not a regular file");
  }
  return fail("file cannot be opened");
}

// The bytes of an open file: a regular file, within the limit by its metadata, read up
// to limit + 1 bytes.
Result<std::string> readLimited(int fd, std::int64_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("file does not exist or cannot be read");
  if (!S_ISREG(info.st_mode)) return fail("path is not a regular file");
  if (info.st_size > limit) {
    return fail("file is " + std::to_string(info.st_size) + " bytes; maximum is " +
                std::to_string(limit));
  }
  const auto max = static_cast<std::uint64_t>(limit);
  const std::uint64_t cap = limit == std::numeric_limits<std::int64_t>::max() ? max : max + 1;
  auto bytes = readAtMost(fd, cap, static_cast<std::uint64_t>(info.st_size));
  if (bytes && bytes->size() > max) return fail("file exceeds " + std::to_string(limit) + " bytes");
  return bytes;
}

}  // namespace

const ErrorKind ErrOutsideFileRoots{"outside file roots"};

Result<AllowedFile> allowFile(std::string_view path, std::span<const std::string> roots,
                              bool restrictFiles) {
  QUARNEL_TRY(const std::string resolved, absoluteResolved(path));
  if (roots.empty()) {
    if (restrictFiles) {
      return fail("no MCP file root is configured; restart quarnel-mcp with --file-root");
    }
    return AllowedFile{.path = resolved, .root = {}, .relative = {}};
  }
  for (const std::string& root : roots) {
    const auto resolvedRoot = absoluteResolved(root);
    if (resolvedRoot && isUnder(*resolvedRoot, resolved)) {
      return AllowedFile{.path = resolved,
                         .root = *resolvedRoot,
                         .relative = relativePath(*resolvedRoot, resolved)};
    }
  }
  return outsideRoots(roots);
}

Result<std::string> resolveAllowedFile(std::string_view path, std::span<const std::string> roots,
                                       bool restrictFiles) {
  QUARNEL_TRY(AllowedFile file, allowFile(path, roots, restrictFiles));
  return std::move(file.path);
}

Result<std::string> readAllowedFile(const AllowedFile& file, std::int64_t limit,
                                    std::span<const std::string> roots, OpenMethod method) {
  if (file.root.empty()) {
    const auto open = [&file](int flags) -> std::expected<UniqueFd, int> {
      const int fd = ::open(file.path.c_str(), flags | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno);
      return UniqueFd(fd);
    };
    auto fd = open(kReadFlags);
    if (!fd) return openFailure(fd.error(), open, roots, false);
    return readLimited(fd->get(), limit);
  }
  // The root as it was resolved: a link put in its place since is not followed.
  auto root = openWithoutLinks(file.root, O_PATH | O_DIRECTORY, method);
  if (!root) return outsideRoots(roots);
  const std::string relative = file.relative == "." ? std::string() : file.relative;
  const auto open = [&root, &relative, method](int flags) {
    return openBeneath(root->get(), relative, flags, method);
  };
  auto fd = open(kReadFlags);
  if (!fd) return openFailure(fd.error(), open, roots, true);
  return readLimited(fd->get(), limit);
}

std::string_view lastPathElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace quarnel
