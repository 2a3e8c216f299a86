// The media type of an attachment, sniffed from its bytes or known by its extension,
// and whether a service's accept list admits it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace quarnel {

// The media type of a file: sniffed from its first bytes, or from the lower-cased
// extension of its path when the file is empty or its content sniffs as
// "application/octet-stream". Unknown extensions give "application/octet-stream".
[[nodiscard]] std::string detectContentType(std::string_view path, std::string_view bytes);

// Whether an accept list ("application/pdf, image/*") admits a media type: a blank list
// admits everything; otherwise some comma-separated entry, trimmed, must equal the type
// exactly, or end in "/*" with the type beginning with what precedes the "*".
[[nodiscard]] bool acceptedContentType(std::string_view type, std::string_view accept);

// The extension table: the built-in entries, extended by the entries of a mime.types
// text (lines of a media type followed by extensions; "#" starts a comment) for
// extensions that the built-in entries do not have. Keys are lower case with the dot.
using ExtensionTable = std::unordered_map<std::string, std::string>;
[[nodiscard]] ExtensionTable buildExtensionTable(std::string_view mimeTypes);

}  // namespace quarnel
