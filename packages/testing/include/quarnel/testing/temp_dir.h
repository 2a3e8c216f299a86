// A fresh directory under the system's temporary directory for one test, removed with
// its contents when the object goes, and the files a test lays out in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarnel::testing {

class TempDir {
 public:
  // Creates <temporary directory>/<prefix>XXXXXX (mode 0700), named by its canonical
  // path. Throws std::runtime_error when it cannot be made.
  explicit TempDir(std::string_view prefix = "quarnel-test-");
  // Gives the directory back its owner's permissions (a test may have taken them) and
  // removes it with its contents; errors are ignored.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The path of `relative` inside the directory, as text.
  [[nodiscard]] std::string operator/(std::string_view relative) const;

  // Writes the bytes to `relative`, making its parent folders; returns its path.
  std::string write(std::string_view relative, std::string_view bytes) const;
  // A file of `size` zero bytes that takes no disk space; returns its path.
  std::string sparse(std::string_view relative, std::uintmax_t size) const;
  // A symbolic link at `relative` to `target`.
  void link(std::string_view relative, const std::filesystem::path& target) const;

 private:
  std::filesystem::path path_;
};

// The bytes of the file at `path`; "" when it cannot be read.
[[nodiscard]] std::string readFile(const std::filesystem::path& path);

}  // namespace quarnel::testing
