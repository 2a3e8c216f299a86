/*
 * Decides a file's media type from its content first and its name second, and matches a type
 * against an accept list. Non-empty bytes go to the sniffer; when they are empty or sniff as the
 * generic octet-stream type, the extension of the last path element is looked up instead. The
 * lookup table is built once per process from the built-in entries and the system's mime.types
 * text. Both ways cut off parameters such as a charset, so that the result can be compared with
 * accept entries as a bare type.
 */
#include "files/content_type.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "files/file_roots.h"
#include "files/sniff.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Without a semicolon find gives npos and substr returns the whole view; "text/plain;
// charset=utf-8" becomes "text/plain".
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

// A file that cannot be opened reads as an empty string, so a system without it simply leaves the
// table with its built-in entries.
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
  const std::string_view name = lastPathElement(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(kOctetStream);
  const ExtensionTable& table = extensionTable();
  // The key keeps its dot and is lowered to match the table: "report.PDF" looks up ".pdf",
  // "archive.tar.gz" looks up ".gz".
  const auto it = table.find(toLower(name.substr(dot)));
  if (it == table.end()) return std::string(kOctetStream);
  return std::string(beforeSemicolon(it->second));
}

}  // namespace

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

ExtensionTable buildExtensionTable(std::string_view mimeTypes) {
  ExtensionTable table;
  // The built-in entries must go in first, because try_emplace below leaves a key that is already
  // present unchanged.
  for (const auto& [extension, type] : kBuiltinExtensions) table.emplace(extension, type);
  std::istringstream lines{std::string(mimeTypes)};
  for (std::string line; std::getline(lines, line);) {
    // Without a "#" find gives npos, the larger value, and the line keeps its length.
    line.resize(std::min(line.size(), line.find('#')));
    std::istringstream fields(line);
    std::string type, extension;
    if (!(fields >> type)) continue;
    while (fields >> extension) table.try_emplace("." + toLower(extension), type);
  }
  return table;
}

}  // namespace quarnel
