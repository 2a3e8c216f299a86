#include "http/curl_receive.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarnel {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The body size that the response announces, when it announces one: Content-Length
// as decimal digits alone. (With gzip it is the encoded size, a lower bound.)
std::optional<std::size_t> announcedLength(const HttpHeaders& headers) {
  const auto field = headers.get("Content-Length");
  if (!field || field->empty() || field->size() > 19) return std::nullopt;
  std::size_t n = 0;
  for (const char c : *field) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Asks the kernel to back the whole 2 MiB pages inside a large fresh buffer with huge
// pages, so that filling it takes a few page faults rather than thousands. Only
// advice: where the kernel declines, nothing changes.
void adviseHugePages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Sizes the body buffer once, on the first piece of a response, from its announced
// length bounded by the read limit, so that a large body is not copied again and
// again as it grows. The read limit alone decides where reading stops.
void sizeBody(TransferSink& sink, std::size_t firstPiece) {
  std::string& body = sink.response.body;
  if (!body.empty()) return;
  const std::size_t want = announcedLength(sink.response.headers).value_or(firstPiece);
  const std::size_t size = std::min(std::max(want, firstPiece), sink.limit);
  if (size <= body.capacity()) return;
  body.reserve(size);
  adviseHugePages(body.data(), body.capacity());
}

// The first piece of a response's body decides where the body goes: to the request's
// sink for a 2xx answer, else into the response.
void startBody(TransferSink& sink) {
  sink.bodyStarted = true;
  sink.response.bodyToSink = sink.bodySink != nullptr && sink.status >= 200 && sink.status <= 299;
  if (sink.response.bodyToSink) sink.bodySink->begin();
}

// The status code of a status line "HTTP/1.1 200 OK" or "HTTP/2 200"; 0 when unreadable.
int statusOf(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (const char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

std::size_t curlBodyCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<TransferSink*>(user);
  const std::size_t length = size * count;
  if (!sink.bodyStarted) startBody(sink);
  HttpResponse& response = sink.response;
  const std::size_t received = response.bodyLength();
  const std::size_t room = sink.limit - std::min(sink.limit, received);
  const std::size_t taken = std::min(length, room);
  if (response.bodyToSink) {
    if (taken > 0) sink.bodySink->write(std::string_view(data, taken));
    response.sunkBytes += taken;
  } else {
    sizeBody(sink, length);
    response.body.append(data, taken);
  }
  if (taken == length) return length;
  response.bodyTruncated = true;
  return 0;  // a short count stops the transfer
}

std::size_t curlHeaderCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<TransferSink*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    sink.response.headers = {};
    sink.response.body.clear();
    sink.response.bodyTruncated = false;
    sink.response.bodyToSink = false;
    sink.response.sunkBytes = 0;
    sink.status = statusOf(line);
    sink.bodyStarted = false;
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;  // blank or malformed
  sink.response.headers.add(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
  return length;
}

}  // namespace quarnel
