// File attachments of a paid call: where a file may be read from, what its content
// type is, whether a service accepts it, and its base64 form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarnel/error.h"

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

}  // namespace quarnel
