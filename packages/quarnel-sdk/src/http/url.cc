#include "http/url.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "quarnel/base/text.h"

namespace quarnel {
namespace {

// The URL parser accepts a few texts that RFC 3986 does not, such as "http://h:port/"
// (read as port "" and the path "port/"): after an authority a path must begin with "/".
bool isWellFormed(const boost::urls::url_view_base& url) {
  const auto path = url.encoded_path();
  return !url.has_authority() || path.empty() || path.starts_with('/');
}

// Drops the last segment of an output path, with the "/" before it.
void dropLastSegment(std::string& path) {
  const auto slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4, on the escaped path.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {
      in = "/";
      dropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto end = std::min(in.find('/', 1), in.size());
      out += in.substr(0, end);
      in.remove_prefix(end);
    }
  }
  return out;
}

// RFC 3986 section 5.2.3: the reference path beside the base path's last "/".
std::string mergePaths(const boost::urls::url_view_base& base, std::string_view path) {
  const std::string_view basePath = base.encoded_path();
  if (base.has_authority() && basePath.empty()) return "/" + std::string(path);
  const auto slash = basePath.rfind('/');
  const auto dir =
      slash == std::string_view::npos ? std::string_view() : basePath.substr(0, slash + 1);
  return std::string(dir) + std::string(path);
}

}  // namespace

Result<boost::urls::url_view> parseReference(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !isWellFormed(*parsed)) return fail("invalid URL reference");
  return *parsed;
}

// RFC 3986 section 5.2.2, written out as text and parsed again.
Result<boost::urls::url> resolveReference(const boost::urls::url_view_base& base,
                                          const boost::urls::url_view_base& ref) {
  const bool ownAuthority = ref.has_scheme() || ref.has_authority();
  const auto& authority = ownAuthority ? ref : base;
  std::string text = std::string(ref.has_scheme() ? ref.scheme() : base.scheme()) + ":";
  if (authority.has_authority()) text += "//" + std::string(authority.encoded_authority());
  const std::string_view refPath = ref.encoded_path();
  const bool sameDocument = !ownAuthority && refPath.empty();
  if (sameDocument) {
    text += base.encoded_path();
  } else if (ownAuthority || refPath.starts_with('/')) {
    text += removeDotSegments(refPath);
  } else {
    text += removeDotSegments(mergePaths(base, refPath));
  }
  const auto& query = sameDocument && !ref.has_query() ? base : ref;
  if (query.has_query()) text += "?" + std::string(query.encoded_query());
  if (ref.has_fragment()) text += "#" + std::string(ref.encoded_fragment());
  auto resolved = boost::urls::parse_uri(text);
  if (!resolved) return fail("invalid URL reference");
  return boost::urls::url(*resolved);
}

bool sameOrigin(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b) {
  return equalFold(a.scheme(), b.scheme()) &&
         equalFold(a.encoded_host_and_port(), b.encoded_host_and_port());
}

std::string escapePathSegment(std::string_view segment) {
  // "." and ".." alone would be removed as dot segments and name another path.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  constexpr std::string_view kKept = "-._~$&+:=@";
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

}  // namespace quarnel
