// Files and paths: MIME sniffing, content types by extension and accept lists, the
// extension table of a mime.types text, the resolution of API paths and call paths
// against the marketplace's base URL (never another origin), path segment escaping,
// and file bindings resolved under a file root (never outside it, links included).
//
// Input: parts separated by "#PART#": the bytes to sniff, a path, an accept list, a
// mime.types text. The path is also tried as an API path and as a product's call path.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/url/parse.hpp>

#include "catalog/catalog.h"
#include "client/api.h"
#include "client/client_state.h"
#include "http/url.h"
#include "files/files.h"
#include "fuzz_support.h"
#include "files/sniff.h"
#include "quarnel/base/text.h"

namespace quarnel::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBaseURL = "http://127.0.0.1:9/market/api";

const ClientState& client() {
  static const ClientState instance = [] {
    ClientOptions options;
    options.BaseURL = kBaseURL;
    options.TimeLimit = std::chrono::seconds(1);
    options.RestrictFiles = true;
    auto made = newClientState(std::move(options));
    require(made.has_value(), "the client cannot be made");
    return **made;
  }();
  return instance;
}

// A file root with a file, a folder and a link that leads out of it.
// Never destroyed, so that the clean-up at exit can still read it.
const std::string& fileRoot() {
  static const std::string* root = [] {
    std::string dir = (fs::temp_directory_path() / "quarnel-fuzz-XXXXXX").string();
    require(::mkdtemp(dir.data()) != nullptr, "no temporary folder");
    std::ofstream(dir + "/inside.txt") << "hello";
    fs::create_directory(dir + "/sub");
    std::ofstream(dir + "/sub/deeper.json") << "{}";
    fs::create_directory_symlink("/etc", dir + "/out");
    fs::create_symlink("../inside.txt", dir + "/sub/back");
    std::atexit([] { std::error_code ignored; fs::remove_all(fileRoot(), ignored); });
    return new std::string(fs::canonical(dir).string());
  }();
  return *root;
}

void checkSniffing(std::string_view bytes, std::string_view path, std::string_view accept) {
  const std::string_view type = sniffContentType(bytes);
  require(!type.empty() && type.find(';') == std::string_view::npos &&
              type.find('/') != std::string_view::npos,
          "a sniffed type is not a bare media type", type);
  require(sniffContentType(bytes.substr(0, kSniffLength)) == type,
          "sniffing looked beyond its first bytes");
  const std::string detected = detectContentType(path, bytes);
  require(!detected.empty() && detected.find('/') != std::string::npos,
          "a detected type is not a media type", detected);
  require(acceptedContentType(detected, ""), "a blank accept list refused a type");
  require(acceptedContentType(detected, detected), "an accept list refused its own type");
  (void)acceptedContentType(detected, accept);
}

void checkExtensionTable(std::string_view mimeTypes) {
  for (const auto& [extension, type] : buildExtensionTable(mimeTypes)) {
    require(extension.size() > 1 && extension[0] == '.', "an extension without its dot",
            extension);
    require(toLower(extension) == extension, "an extension not in lower case", extension);
    require(!type.empty(), "an extension without a type", extension);
  }
}

void requireSameOrigin(const boost::urls::url_view_base& url, std::string_view what) {
  require(url.scheme() == "http" && url.host() == "127.0.0.1" && url.port() == "9",
          "a resolved URL left the marketplace's origin", what);
}

void checkPaths(std::string_view path) {
  if (auto url = apiURL(client(), path)) requireSameOrigin(*url, url->buffer());

  Product product;
  product.ID = std::string(path);
  product.CallPath = std::string(path);
  product.CallPaths.Exact = std::string(path.substr(0, path.size() / 2));
  if (auto url = apiURL(client(), exactCallPath(product))) requireSameOrigin(*url, url->buffer());

  const std::string escaped = escapePathSegment(path);
  for (char c : escaped) {
    require(c != '/' && c != '?' && c != '#' && static_cast<unsigned char>(c) > 0x20 &&
                static_cast<unsigned char>(c) < 0x7f,
            "an escaped segment holds a delimiter or raw byte", escaped);
  }
  // An order id names one order: its URL is one segment below /v1/orders/.
  if (!path.empty()) {
    auto url = apiURL(client(), "/v1/orders/" + escaped);
    require(url.has_value(), "an order URL cannot be made", escaped);
    require(url->encoded_path() == "/v1/orders/" + escaped,
            "an order id escapes its path segment", url->buffer());
    // And it reads back as the same id. Decode segment by segment: the decoded path as
    // a whole turns an escaped "/" back into a slash and cannot be split again.
    const auto segments = url->segments();
    require(segments.size() == 3, "an order id is not one path segment", url->buffer());
    require(*std::next(segments.begin(), 2) == path, "an order id does not read back",
            url->buffer());
    require(url->path() == "/v1/orders/" + std::string(path),
            "an order URL's decoded path is not its id", url->buffer());
  }
}

void checkFileBinding(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return;
  const std::string roots[] = {fileRoot()};
  auto resolved = resolveAllowedFile(path, roots, true);
  if (!resolved) return;
  require(resolved->starts_with(fileRoot()) &&
              (resolved->size() == fileRoot().size() || (*resolved)[fileRoot().size()] == '/'),
          "a file binding resolved outside its root", *resolved);
}

}  // namespace
}  // namespace quarnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::fuzz;
  const auto parts = splitInput(asText(data, size), "#PART#", 4);
  const auto part = [&parts](std::size_t i) {
    return i < parts.size() ? parts[i] : std::string_view{};
  };
  checkSniffing(part(0), part(1), part(2));
  checkExtensionTable(part(3));
  checkPaths(part(1));
  checkFileBinding(part(1));
  if (part(1).size() < 200) {
    // Relative bindings are resolved against the working directory: try them in the root.
    const std::string relative = fileRoot() + "/sub/" + std::string(part(1));
    checkFileBinding(relative);
  }
  return 0;
}
