#include "http/http.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "quarnel/base/text.h"

namespace quarnel {

// ---- HttpHeaders -------------------------------------------------------------------

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

// ---- HttpClient --------------------------------------------------------------------

HttpClient::HttpClient(std::chrono::nanoseconds timeLimit, std::shared_ptr<Transport> transport)
    : timeLimit_(timeLimit), transport_(transport ? std::move(transport) : defaultTransport()) {}

HttpClient HttpClient::withTransport(std::shared_ptr<Transport> transport) const {
  return HttpClient(timeLimit_, std::move(transport));
}

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request) const {
  using Clock = Context::Clock;
  const auto now = Clock::now();
  const bool limited = timeLimit_ > std::chrono::nanoseconds::zero() &&
                       timeLimit_ < Clock::time_point::max() - now;
  const auto deadline = limited ? now + std::chrono::duration_cast<Clock::duration>(timeLimit_)
                                : Clock::time_point::max();
  auto [exchange, cancel] =
      limited ? Context::withDeadline(ctx, deadline) : Context::withCancel(ctx);
  auto response = transport_->roundTrip(exchange, request);
  cancel();
  if (response) return response;

  Error cause = response.error();
  const auto callers = ctx.deadline();
  if (cause.kind() == &ErrDeadlineExceeded && limited && (!callers || deadline < *callers)) {
    cause = Error(ErrDeadlineExceeded, std::string(kClientTimeoutText));
  }
  return fail(Error::wrap(methodWord(request.method) + " " + quote(redactURL(request.url)) + ": ",
                          cause));
}

const ErrorKind ErrRedirectRefused{"redirect refused"};

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

std::optional<Origin> originOf(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin origin{toLower(parsed->scheme()), toLower(parsed->encoded_host()), 0};
  if (parsed->has_port() && !parsed->port().empty()) {
    origin.port = parsed->port_number();
    if (origin.port == 0) return std::nullopt;
  } else if (origin.scheme == "https") {
    origin.port = 443;
  } else if (origin.scheme == "http") {
    origin.port = 80;
  }
  return origin;
}

}  // namespace

bool sameURLOrigin(std::string_view a, std::string_view b) {
  const auto x = originOf(a);
  const auto y = originOf(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

std::string methodWord(std::string_view method) {
  std::string word = toLower(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

std::string redactURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return std::string(url);
  boost::urls::url copy(*parsed);
  copy.set_encoded_password("***");
  return std::string(copy.buffer());
}

}  // namespace quarnel
