#include "quarnel/sdk/http_trace.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <span>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/http.h"
#include "quarnel/sdk/client.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

bool containsAny(std::string_view name, std::span<const std::string_view> parts) {
  const std::string lower = toLower(name);
  return std::ranges::any_of(parts, [&](std::string_view p) { return lower.contains(p); });
}

std::vector<HttpExchangeTrace::Field> redactedFields(const HttpHeaders& headers) {
  std::vector<HttpExchangeTrace::Field> fields;
  for (const auto& [name, value] : headers.fields()) {
    fields.emplace_back(name, isSecretHeader(name) ? std::string(kRedacted) : value);
  }
  return fields;
}

// Wraps a transport and reports every exchange, answered or not, to the sink.
class TracingTransport final : public Transport {
 public:
  TracingTransport(std::shared_ptr<Transport> inner, HttpTraceSink sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}

  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& request) override {
    const auto start = std::chrono::steady_clock::now();
    auto response = inner_->roundTrip(ctx, request);
    HttpExchangeTrace trace;
    trace.Total = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    trace.Method = request.method;
    trace.URL = redactTraceURL(request.url);
    trace.RequestHeaders = redactedFields(request.headers);
    trace.RequestBodyBytes = request.body.size();
    if (response) {
      const HttpTimings& t = response->timings;
      trace.Status = response->status;
      trace.ResponseHeaders = redactedFields(response->headers);
      trace.ResponseBodyBytes = response->bodyLength();
      trace.Redirects = t.redirects;
      if (!t.finalURL.empty()) trace.FinalURL = redactTraceURL(t.finalURL);
      trace.NameLookup = t.nameLookup;
      trace.Connect = t.connect;
      trace.TLSHandshake = t.tlsHandshake;
      trace.FirstByte = t.firstByte;
    } else {
      trace.Failure = response.error().text();
    }
    try {
      sink_(trace);
    } catch (const std::exception&) {
      // A trace is never worth a failed exchange.
    }
    return response;
  }

 private:
  std::shared_ptr<Transport> inner_;
  HttpTraceSink sink_;
};

// Text from the network as one line that cannot drive a terminal: each control byte
// written as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      std::array<char, 8> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\x%02x", u);
      out += escaped.data();
    } else {
      out += c;
    }
  }
  return out;
}

std::string milliseconds(std::chrono::microseconds us) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f ms", static_cast<double>(us.count()) / 1000.0);
  return text.data();
}

}  // namespace

bool isSecretHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 2> kExact = {"x-payment", "payment-signature"};
  static constexpr std::array<std::string_view, 11> kParts = {
      "auth",   "cookie",  "signature", "secret",      "token",      "password",
      "api-key", "apikey", "private-key", "credential", "session"};
  const std::string lower = toLower(name);
  return std::ranges::find(kExact, lower) != kExact.end() || containsAny(lower, kParts);
}

std::string redactTraceURL(std::string_view url) {
  static constexpr std::array<std::string_view, 8> kSecretParams = {
      "key", "token", "sig", "secret", "pass", "auth", "credential", "session"};
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  std::string text;
  try {
    boost::urls::url copy(*parsed);
    if (copy.has_password()) copy.set_encoded_password("***");
    text = copy.buffer();
  } catch (const std::exception&) {
    return redactURL(url);
  }
  // The query as written, each secret value replaced; the first "?" begins it.
  const std::size_t begin = text.find('?');
  if (begin == std::string::npos) return text;
  const std::size_t end = std::min(text.find('#', begin), text.size());
  std::string query;
  for (std::size_t at = begin + 1; at <= end;) {
    const std::size_t next = std::min(text.find('&', at), end);
    const std::string_view piece = std::string_view(text).substr(at, next - at);
    const std::size_t eq = piece.find('=');
    if (!query.empty() || at > begin + 1) query += '&';
    if (eq != std::string_view::npos && containsAny(piece.substr(0, eq), kSecretParams)) {
      query += std::string(piece.substr(0, eq + 1)) + std::string(kRedacted);
    } else {
      query += piece;
    }
    at = next + 1;
  }
  return text.substr(0, begin + 1) + query + text.substr(end);
}

std::shared_ptr<const HttpClient> NewTracingHTTPClient(std::chrono::nanoseconds timeLimit,
                                                       HttpTraceSink sink) {
  if (timeLimit <= std::chrono::nanoseconds::zero()) timeLimit = kDefaultHTTPTimeout;
  std::shared_ptr<Transport> transport = defaultTransport();
  if (sink) transport = std::make_shared<TracingTransport>(std::move(transport), std::move(sink));
  return std::make_shared<const HttpClient>(timeLimit, std::move(transport));
}

std::string FormatHttpTrace(const HttpExchangeTrace& trace) {
  constexpr std::string_view kPrefix = "debug: http: ";
  std::string out(kPrefix);
  out += printable(trace.Method) + " " + printable(trace.URL);
  if (trace.Status != 0) {
    out += " -> " + std::to_string(trace.Status);
  } else {
    out += " -> failed: " + printable(trace.Failure);
  }
  out += " in " + milliseconds(trace.Total);
  std::string steps;
  const auto step = [&](std::string_view what, std::chrono::microseconds at) {
    if (at.count() < 0) return;
    steps += (steps.empty() ? "" : ", ") + std::string(what) + " " + milliseconds(at);
  };
  step("name lookup", trace.NameLookup);
  step("connect", trace.Connect);
  step("tls", trace.TLSHandshake);
  step("first byte", trace.FirstByte);
  if (!steps.empty()) out += " (" + steps + ")";
  out += "\n";
  if (trace.Redirects > 0) {
    out += std::string(kPrefix) + "  " + std::to_string(trace.Redirects) +
           " redirect(s), answered by " + printable(trace.FinalURL) + "\n";
  }
  for (const auto& [name, value] : trace.RequestHeaders) {
    out += std::string(kPrefix) + "  > " + printable(name) + ": " + printable(value) + "\n";
  }
  out += std::string(kPrefix) + "  > (body " + std::to_string(trace.RequestBodyBytes) + " bytes)\n";
  if (trace.Status == 0) return out;
  for (const auto& [name, value] : trace.ResponseHeaders) {
    out += std::string(kPrefix) + "  < " + printable(name) + ": " + printable(value) + "\n";
  }
  out += std::string(kPrefix) + "  < (body " + std::to_string(trace.ResponseBodyBytes) + " bytes)\n";
  return out;
}

bool DebugTraceRequested(std::string_view value) {
  const std::string_view trimmed = trimSpace(value);
  return !trimmed.empty() && trimmed != "0";
}

}  // namespace quarnel
