// File attachments of a paid call: where a file may be read from, what its content
// type is, whether a service accepts it, and its base64 form; and the request object
// that carries the caller's parameters and attachments to a service.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "quarnel/sdk/client.h"
#include "quarnel/base/error.h"
#include "quarnel/json/writer.h"
#include "quarnel/sdk/types.h"
#include "files/safe_open.h"

namespace quarnel {

// The size limit of a file field that states none of its own.
inline constexpr std::int64_t kDefaultMaxFileBytes = 8388608;

// One attachment as it is sent: the last element of the resolved path, the detected
// media type (without parameters) and the bytes in padded standard base64.
struct EncodedFileData {
  std::string name;
  std::string contentType;
  std::string base64;
};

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

// The media type of a file: sniffed from its first bytes, or from the lower-cased
// extension of its path when the file is empty or its content sniffs as
// "application/octet-stream". Unknown extensions give "application/octet-stream".
[[nodiscard]] std::string detectContentType(std::string_view path, std::string_view bytes);

// Whether an accept list ("application/pdf, image/*") admits a media type: a blank list
// admits everything; otherwise some comma-separated entry, trimmed, must equal the type
// exactly, or end in "/*" with the type beginning with what precedes the "*".
[[nodiscard]] bool acceptedContentType(std::string_view type, std::string_view accept);

// Reads, checks and encodes one attachment. maxBytes <= 0 means kDefaultMaxFileBytes;
// accept is the field's accept list, quoted unchanged in the refusal.
[[nodiscard]] Result<EncodedFileData> encodeFile(std::string_view path,
                                                 std::span<const std::string> roots,
                                                 bool restrictFiles, std::int64_t maxBytes,
                                                 std::string_view accept);

// The extension table: the built-in entries, extended by the entries of a mime.types
// text (lines of a media type followed by extensions; "#" starts a comment) for
// extensions that the built-in entries do not have. Keys are lower case with the dot.
using ExtensionTable = std::unordered_map<std::string, std::string>;
[[nodiscard]] ExtensionTable buildExtensionTable(std::string_view mimeTypes);

// Where a client may read attachments from: under `roots` only when `restricted`.
// A view: the roots must outlive it.
struct FileAccess {
  std::span<const std::string> roots;
  bool restricted = false;
};

// The body of a paid call: every parameter as given, and one attachment per file
// field, by parameter name.
struct RequestObject {
  boost::json::object parameters;
  std::map<std::string, encodedFile> files;

  [[nodiscard]] bool contains(std::string_view name) const {
    return parameters.contains(name) || files.contains(std::string(name));
  }
};

// One JSON object with the members of both parts in ascending byte order of their
// keys (an attachment wins over a parameter of the same name); each attachment is
// written as its record, "name", "contentType", "base64".
void writeJson(JsonWriter& writer, const RequestObject& request);

// The request object of a call of `product`. In order, the first failure ending it:
// the product's parameter definitions (decodeParameterDefinitions' error unchanged);
// no file field among the parameters ("file field %q must be supplied through the
// files map"); each entry of `files` names a file field (by the last definition of
// that name; "%q is not a file field in this service") and is read and encoded under
// the access's roots ("file field %q: %w"); every required definition is
// present, a null value included ("required field %q is missing").
[[nodiscard]] Result<RequestObject> buildInput(FileAccess access,
                                               const boost::json::object& parameters,
                                               const std::map<std::string, std::string>& files,
                                               const Product& product);

}  // namespace quarnel
