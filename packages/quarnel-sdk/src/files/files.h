// File attachments of a paid call: one attachment read, checked and encoded, and the
// request object that carries the caller's parameters and attachments to a service.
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
#include "files/content_type.h"
#include "files/file_roots.h"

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

// Reads, checks and encodes one attachment. maxBytes <= 0 means kDefaultMaxFileBytes;
// accept is the field's accept list, quoted unchanged in the refusal.
[[nodiscard]] Result<EncodedFileData> encodeFile(std::string_view path,
                                                 std::span<const std::string> roots,
                                                 bool restrictFiles, std::int64_t maxBytes,
                                                 std::string_view accept);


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
