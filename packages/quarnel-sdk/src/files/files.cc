/*
 * Turns a caller's parameters and file paths into the body of a call and writes it as one JSON
 * object. buildInput reads the product's field definitions, passes each path through encodeFile
 * and checks required fields only once the attachments are in. encodeFile runs the path check, the
 * bounded read, the type detection and the accept check in that order, and the first failure ends
 * it.
 */
#include "files/files.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "catalog/schema.h"
#include "quarnel/base/base64.h"
#include "quarnel/base/text.h"

namespace quarnel {

Result<EncodedFileData> encodeFile(std::string_view path, std::span<const std::string> roots,
                                   bool restrictFiles, std::int64_t maxBytes,
                                   std::string_view accept) {
  QUARNEL_TRY(const AllowedFile file, allowFile(path, roots, restrictFiles));
  const std::int64_t limit = maxBytes > 0 ? maxBytes : kDefaultMaxFileBytes;
  QUARNEL_TRY(const std::string bytes, readAllowedFile(file, limit, roots));
  // The resolved path is used here and for the name, so a link is judged and named by its target.
  std::string type = detectContentType(file.path, bytes);
  if (!acceptedContentType(type, accept)) {
    return fail("content type " + type + " is not accepted; expected " + std::string(accept));
  }
  return EncodedFileData{.name = std::string(lastPathElement(file.path)),
                         .contentType = std::move(type),
                         .base64 = base64Encode(bytes)};
}

void writeJson(JsonWriter& writer, const RequestObject& request) {
  // Sorts the parameters for the merge below. The keys are views into the request, which must not
  // change while the map is in use.
  std::map<std::string_view, const boost::json::value*> parameters;
  for (const auto& member : request.parameters) parameters.emplace(member.key(), &member.value());
  writer.beginObject();
  auto parameter = parameters.begin();
  auto file = request.files.begin();
  while (parameter != parameters.end() || file != request.files.end()) {
    // An equal key counts as the file's turn. Parameters "a", "doc" with files "doc", "photo" come
    // out as "a", the attachment "doc", then "photo".
    const bool fileNext = file != request.files.end() &&
                          (parameter == parameters.end() || file->first <= parameter->first);
    if (fileNext) {
      // Steps over the parameter that the attachment replaces, so that its key is not written
      // twice.
      if (parameter != parameters.end() && parameter->first == file->first) ++parameter;
      writer.key(file->first);
      writeJson(writer, file->second);
      ++file;
    } else {
      writer.key(parameter->first);
      writer.generic(*parameter->second);
      ++parameter;
    }
  }
  writer.endObject();
}

namespace {

constexpr std::string_view kFileType = "file";

// The last definition of the name, which decides what an attachment of it must be.
const ParameterDefinition* lastDefinition(std::span<const ParameterDefinition> definitions,
                                          std::string_view name) {
  const auto it = std::ranges::find(definitions.rbegin(), definitions.rend(), name,
                                    &ParameterDefinition::Name);
  return it == definitions.rend() ? nullptr : &*it;
}

}  // namespace

Result<RequestObject> buildInput(FileAccess access, const boost::json::object& parameters,
                                 const std::map<std::string, std::string>& files,
                                 const Product& product) {
  QUARNEL_TRY(auto decoded, decodeParameterDefinitions(product.RequestSchema));
  // Without definitions the parameters pass unchecked, and an entry in the files map is refused as
  // no file field.
  const std::vector<ParameterDefinition> definitions =
      decoded.has_value() ? std::move(*decoded) : std::vector<ParameterDefinition>{};

  RequestObject request{.parameters = parameters, .files = {}};
  for (const ParameterDefinition& definition : definitions) {
    // Looks at every definition, not just the last of a name; contains also catches a parameter
    // whose value is null.
    if (definition.Type == kFileType && parameters.contains(definition.Name)) {
      return fail("file field " + quote(definition.Name) + " must be supplied through the files map");
    }
  }

  for (const auto& [name, path] : files) {
    const ParameterDefinition* definition = lastDefinition(definitions, name);
    if (definition == nullptr || definition->Type != kFileType) {
      return fail(quote(name) + " is not a file field in this service");
    }
    auto file = encodeFile(path, access.roots, access.restricted, definition->MaxBytes,
                           definition->Accept);
    if (!file) return fail(Error::wrap("file field " + quote(name) + ": ", file.error()));
    request.files[name] = encodedFile{.Name = std::move(file->name),
                                      .ContentType = std::move(file->contentType),
                                      .Base64 = std::move(file->base64)};
  }

  for (const ParameterDefinition& definition : definitions) {
    // Needs the attachments in place, since a required file field is satisfied by the files part
    // of the request.
    if (definition.Required && !request.contains(definition.Name)) {
      return fail("required field " + quote(definition.Name) + " is missing");
    }
  }
  return request;
}

}  // namespace quarnel
