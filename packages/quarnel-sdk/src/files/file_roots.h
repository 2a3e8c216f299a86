// Where a file may be read from: a path made absolute and resolved, checked against
// the configured roots, and opened and read so that nothing swapped in after the check
// can lead outside them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/safe_open.h"
#include "quarnel/base/error.h"

namespace quarnel {

// The kind of the error "file is outside the configured MCP file roots"; its payload
// is a FileRootsRefusal.
extern const ErrorKind ErrOutsideFileRoots;
// The roots a file was refused against, as they were configured.
struct FileRootsRefusal {
  std::vector<std::string> roots;
};

// A file that may be read: its resolved absolute path and, when roots bind, the
// resolved root that holds it and the path relative to that root ("." for the root).
struct AllowedFile {
  std::string path;
  std::string root;      // empty when no root binds
  std::string relative;  // empty when no root binds
};

// The check of resolveAllowedFile, with the root that admitted the file.
[[nodiscard]] Result<AllowedFile> allowFile(std::string_view path,
                                            std::span<const std::string> roots,
                                            bool restrictFiles);

// Opens an allowed file and reads at most `limit` bytes of it, the check and the open
// being one step: below its root the path is opened relative to the root, so that a
// link swapped in after the check cannot lead outside it (such a file is refused as
// outside the roots). The open never blocks (O_NONBLOCK) and only a regular file, by
// the metadata of the open descriptor, is read. Errors as for encodeFile.
[[nodiscard]] Result<std::string> readAllowedFile(const AllowedFile& file, std::int64_t limit,
                                                  std::span<const std::string> roots,
                                                  OpenMethod method = OpenMethod::Kernel);

// The absolute path, with every symbolic link resolved, of a file that may be read.
// The path is trimmed, made absolute against the working directory and cleaned
// lexically before its links are resolved. With roots, the file must lie under one of
// them (each taken absolute and resolved the same way; a root that cannot be is
// skipped). Without roots, any existing path is allowed unless restrictFiles is set.
[[nodiscard]] Result<std::string> resolveAllowedFile(std::string_view path,
                                                     std::span<const std::string> roots,
                                                     bool restrictFiles);

// Where a client may read attachments from: under `roots` only when `restricted`.
// A view: the roots must outlive it.
struct FileAccess {
  std::span<const std::string> roots;
  bool restricted = false;
};

// The last element of a path: what follows its last "/", or the whole path.
[[nodiscard]] std::string_view lastPathElement(std::string_view path);

}  // namespace quarnel
