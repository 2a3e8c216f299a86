/*
 * Gives a test its own uniquely named folder, which is deleted along with the object, and helpers
 * to fill it and read files back.
 */
#include "quarnel/testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quarnel::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links in the temporary path, so that paths built from it match those a
  // program reports after resolving its own.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  ::chmod(path_.c_str(), 0700);
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view relative) const {
  return (path_ / relative).native();
}

std::string TempDir::write(std::string_view relative, std::string_view bytes) const {
  const fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  return p.native();
}

std::string TempDir::sparse(std::string_view relative, std::uintmax_t size) const {
  const std::string p = write(relative, "");
  // Growing the empty file sets its length without writing data, so a large size need not take up
  // disk space.
  fs::resize_file(p, size);
  return p;
}

void TempDir::link(std::string_view relative, const fs::path& target) const {
  fs::create_symlink(target, path_ / relative);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace quarnel::testing
