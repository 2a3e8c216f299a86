#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "quarnel/base/base64.h"
#include "quarnel/base/text.h"
#include "catalog/schema.h"
#include "files/sniff.h"

namespace quarnel {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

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

std::string_view lastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view beforeSemicolon(std::string_view type) { return type.substr(0, type.find(';')); }

constexpr std::pair<std::string_view, std::string_view> kBuiltinExtensions[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mjs", "text/javascript"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".svg", "image/svg+xml"},
    {".text", "text/plain"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "audio/webm"},
    {".webp", "image/webp"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml"},
    {".zip", "application/zip"},
};

constexpr const char* kSystemMimeTypes = "/etc/mime.types";

std::string readWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return std::move(text).str();
}

// Built on first use; the initialisation of a function-local static is thread-safe.
const ExtensionTable& extensionTable() {
  static const ExtensionTable table = buildExtensionTable(readWholeFile(kSystemMimeTypes));
  return table;
}

std::string typeByExtension(std::string_view path) {
  const std::string_view name = lastElement(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(kOctetStream);
  const ExtensionTable& table = extensionTable();
  const auto it = table.find(toLower(name.substr(dot)));
  if (it == table.end()) return std::string(kOctetStream);
  return std::string(beforeSemicolon(it->second));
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

std::string detectContentType(std::string_view path, std::string_view bytes) {
  if (!bytes.empty()) {
    const std::string_view sniffed = sniffContentType(bytes);
    if (sniffed != kOctetStream) return std::string(beforeSemicolon(sniffed));
  }
  return typeByExtension(path);
}

bool acceptedContentType(std::string_view type, std::string_view accept) {
  if (isBlank(accept)) return true;
  while (true) {
    const std::size_t comma = accept.find(',');
    const std::string_view piece = trimSpace(accept.substr(0, comma));
    if (!piece.empty()) {
      if (piece == type) return true;
      if (piece.size() >= 2 && piece.ends_with("/*") &&
          type.starts_with(piece.substr(0, piece.size() - 1))) {
        return true;
      }
    }
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

Result<EncodedFileData> encodeFile(std::string_view path, std::span<const std::string> roots,
                                   bool restrictFiles, std::int64_t maxBytes,
                                   std::string_view accept) {
  QUARNEL_TRY(const AllowedFile file, allowFile(path, roots, restrictFiles));
  const std::int64_t limit = maxBytes > 0 ? maxBytes : kDefaultMaxFileBytes;
  QUARNEL_TRY(const std::string bytes, readAllowedFile(file, limit, roots));
  std::string type = detectContentType(file.path, bytes);
  if (!acceptedContentType(type, accept)) {
    return fail("content type " + type + " is not accepted; expected " + std::string(accept));
  }
  return EncodedFileData{.name = std::string(lastElement(file.path)),
                         .contentType = std::move(type),
                         .base64 = base64Encode(bytes)};
}

ExtensionTable buildExtensionTable(std::string_view mimeTypes) {
  ExtensionTable table;
  for (const auto& [extension, type] : kBuiltinExtensions) table.emplace(extension, type);
  std::istringstream lines{std::string(mimeTypes)};
  for (std::string line; std::getline(lines, line);) {
    line.resize(std::min(line.size(), line.find('#')));
    std::istringstream fields(line);
    std::string type, extension;
    if (!(fields >> type)) continue;
    while (fields >> extension) table.try_emplace("." + toLower(extension), type);
  }
  return table;
}

void writeJson(JsonWriter& writer, const RequestObject& request) {
  std::map<std::string_view, const boost::json::value*> parameters;
  for (const auto& member : request.parameters) parameters.emplace(member.key(), &member.value());
  writer.beginObject();
  auto parameter = parameters.begin();
  auto file = request.files.begin();
  while (parameter != parameters.end() || file != request.files.end()) {
    const bool fileNext = file != request.files.end() &&
                          (parameter == parameters.end() || file->first <= parameter->first);
    if (fileNext) {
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
  const std::vector<ParameterDefinition> definitions =
      decoded.has_value() ? std::move(*decoded) : std::vector<ParameterDefinition>{};

  RequestObject request{.parameters = parameters, .files = {}};
  for (const ParameterDefinition& definition : definitions) {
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
    if (definition.Required && !request.contains(definition.Name)) {
      return fail("required field " + quote(definition.Name) + " is missing");
    }
  }
  return request;
}

}  // namespace quarnel
