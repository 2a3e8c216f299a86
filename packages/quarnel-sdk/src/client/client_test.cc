/*
 * Tests the client from its options to its answers, in the order a request passes through them:
 * normalising settings, resolving API paths, reading and limiting responses, then fetching an
 * order. Tests of settings and paths mostly look into ClientState directly, while the others talk
 * to a LocalServer and compare both the result and the requests it recorded. Many tests run a
 * table whose want column holds either the expected value or the exact error text, so a change of
 * wording in an error breaks them.
 */
#include "quarnel/sdk/client.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <boost/url/parse.hpp>

#include "client/api.h"
#include "client/client_state.h"
#include "http/url.h"
#include "quarnel/json/decode.h"
#include "quarnel/testing/local_server.h"
#include "quarnel/base/text.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

constexpr std::size_t kMiB = 1024 * 1024;

// Giving this provider keeps the keyring out of a test, and its error would show up if a call
// asked for a signer.
SignerProvider refusingProvider() {
  return [](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
    return fail("test provider");
  };
}

// The state NewClient gives a client of these options, to look into.
std::shared_ptr<const ClientState> stateOf(ClientOptions options) {
  // A failure is recorded but does not stop the test, so callers get a null pointer and must check
  // it before use.
  auto state = newClientState(std::move(options));
  EXPECT_TRUE(state) << state.error().text();
  return state ? *state : nullptr;
}

// Makes the internal state that apiURL and getJSON take, where clientFor makes the public Client.
std::shared_ptr<const ClientState> stateFor(const std::string& baseURL) {
  ClientOptions options;
  options.BaseURL = baseURL;
  options.TimeLimit = 30s;
  options.Signer = refusingProvider();
  return stateOf(std::move(options));
}

Client clientFor(const std::string& baseURL) {
  auto client = NewClient(baseURL, nullptr, 30s, "", {}, false, refusingProvider());
  EXPECT_TRUE(client) << client.error().text();
  return *client;
}

// The same column serves both outcomes because BaseURL() and the error text are both strings.
TEST(NewClient, NormalisesTheBaseURLOrRefusesIt) {
  const std::string bad = "base URL must be an absolute HTTP or HTTPS URL";
  struct Case {
    std::string in, want;  // want: the BaseURL, or the error text
  };
  const Case cases[] = {
      {"", std::string(kDefaultBaseURL)},
      {" \t\u3000 ", std::string(kDefaultBaseURL)},
      {"  http://h  ", "http://h"},
      {"https://Host/", "https://Host"},
      {"HTTPS://Host/x", "https://Host/x"},
      {"https://h/api/", "https://h/api"},
      {"https://h/api//", "https://h/api"},
      {"https://h//", "https://h"},
      {"http://h/a/b/?x=1#f", "http://h/a/b"},
      {"http://h?x=1", "http://h"},
      {"http://user:pw@h:8080/a%20b/", "http://user:pw@h:8080/a%20b"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"ftp://h", bad},
      {"example.com", bad},
      {"localhost:8080", bad},
      {"/relative/only", bad},
      {"http://", bad},
      {"http:///path", bad},
      {"http://h/%zz", bad},
      {"http://h:port/", bad},
  };
  for (const auto& c : cases) {
    // The time limit 0s asks for the default and plays no part in these cases.
    auto client = NewClient(c.in, nullptr, 0s, "", {}, false, refusingProvider());
    EXPECT_EQ(client ? client->BaseURL() : client.error().text(), c.want) << quote(c.in);
  }
}

// The last case breaks both rules at once and expects the URL error, which fixes the order of the
// checks.
TEST(NewClient, ChecksTheProfileAfterTheBaseURL) {
  const std::string badProfile =
      "profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens";
  struct Case {
    std::string base, profile, want;  // want: the profile kept, or the error text
  };
  // The profile of 65 letters is one over the limit of 64. Outer spaces are trimmed, but the one
  // inside "two words" is refused.
  const Case cases[] = {
      {"http://h", "", "default"},
      {"http://h", " \n ", "default"},
      {"http://h", "  work.2_a-b  ", "work.2_a-b"},
      {"http://h", "two words", badProfile},
      {"http://h", std::string(65, 'p'), badProfile},
      {"ftp://h", "two words", "base URL must be an absolute HTTP or HTTPS URL"},
  };
  for (const auto& c : cases) {
    ClientOptions options;
    options.BaseURL = c.base;
    options.Profile = c.profile;
    options.Signer = refusingProvider();
    auto client = newClientState(options);
    EXPECT_EQ(client ? (*client)->profile : client.error().text(), c.want)
        << quote(c.profile);
  }
}

TEST(NewClient, KeepsTheGivenPartsAndFillsDefaults) {
  ClientOptions options;
  options.BaseURL = "http://h";
  // The options are passed by copy here and below, so the same record can be changed step by step
  // and used again.
  auto plain = newClientState(options);
  ASSERT_TRUE(plain) << plain.error().text();
  // The reference points into the state that plain owns, so plain must outlive it.
  const ClientState& defaults = **plain;
  EXPECT_EQ(defaults.httpClient.timeLimit(), kDefaultHTTPTimeout);
  EXPECT_EQ(defaults.httpClient.transport(), defaultTransport());
  EXPECT_TRUE(static_cast<bool>(defaults.signerProvider));  // the keyring's; not called here
  EXPECT_TRUE(defaults.fileRoots.empty());
  EXPECT_FALSE(defaults.restrictFiles);

  // A negative limit is treated like zero: both fall back to kDefaultHTTPTimeout.
  options.TimeLimit = -5s;
  auto negative = newClientState(options);
  ASSERT_TRUE(negative);
  EXPECT_EQ((*negative)->httpClient.timeLimit(), kDefaultHTTPTimeout);
  options.TimeLimit = 7s;
  auto short_ = newClientState(options);
  ASSERT_TRUE(short_);
  EXPECT_EQ((*short_)->httpClient.timeLimit(), 7s);

  // A given HTTP client is used as it is; the time limit argument changes nothing.
  auto own = std::make_shared<const HttpClient>(3s);
  int calls = 0;
  // The counter shows that the state holds this very provider and that making the state did not
  // call it: after the one call below it stands at 1.
  SignerProvider provider = [&calls](const Context&) -> Result<std::shared_ptr<PaymentSigner>> {
    ++calls;
    return fail("counted");
  };
  std::vector<std::string> roots = {"/srv/in", "/tmp/x"};
  options.Http = own;
  // The 60s differ from the client's own 3s, so the check below shows which of them won.
  options.TimeLimit = 60s;
  options.Profile = "p";
  options.FileRoots = roots;
  options.RestrictFiles = true;
  options.Signer = provider;
  auto given = newClientState(options);
  ASSERT_TRUE(given);
  const ClientState& state = **given;
  EXPECT_EQ(state.httpClient.timeLimit(), 3s);
  // The state holds a copy of the client, but the copy still uses the same transport.
  EXPECT_EQ(state.httpClient.transport(), own->transport());
  EXPECT_EQ(state.fileRoots, roots);
  EXPECT_TRUE(state.restrictFiles);
  auto signer = state.signerProvider(Context::background());
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().text(), "counted");
  EXPECT_EQ(calls, 1);
}

// The positional NewClient is the options record given one by one, and NewClient
// makes the state that newClientState does.
TEST(NewClient, TakesAnOptionsRecord) {
  // With no provider given the keyring signer is chosen, yet nothing here calls it, so the keyring
  // is not read.
  auto plain = NewClient(ClientOptions{});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->BaseURL(), NewClient("", nullptr, 0s, "", {}, false).value().BaseURL());
  EXPECT_EQ(plain->BaseURL(), kDefaultBaseURL);
  const auto defaults = stateOf(ClientOptions{});
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->httpClient.timeLimit(), kDefaultHTTPTimeout);
  EXPECT_EQ(defaults->profile, "default");

  ClientOptions options;
  // The slash before the query goes too, because the path is trimmed separately from the query and
  // fragment: "/api/" becomes "/api".
  options.BaseURL = "http://h/api/?q#f";
  options.TimeLimit = 7s;
  options.Profile = " p ";
  options.FileRoots = {"/srv/in"};
  options.RestrictFiles = true;
  options.Signer = refusingProvider();
  auto named = NewClient(options);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->BaseURL(), "http://h/api");
  // Passing the fields of the same record one by one must give the same base URL as passing the
  // record.
  auto positional = NewClient(options.BaseURL, nullptr, options.TimeLimit, options.Profile,
                              options.FileRoots, options.RestrictFiles, options.Signer);
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->BaseURL(), "http://h/api");
  // A Client shows only its base URL, so the other settings are checked on a state made from the
  // same options.
  const auto state = stateOf(options);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->httpClient.timeLimit(), 7s);
  EXPECT_EQ(state->profile, "p");
  EXPECT_EQ(state->fileRoots, std::vector<std::string>{"/srv/in"});
  EXPECT_TRUE(state->restrictFiles);
  EXPECT_FALSE(state->signerProvider(Context::background()));

  options.Profile = "no/slash";
  // Both forms must refuse the profile with the same text. The base URL is still valid, so the
  // profile is the reason.
  for (const auto& refused : {NewClient(options), NewClient(options.BaseURL, nullptr, 0s,
                                                             options.Profile, {}, false)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens");
  }
}

TEST(APIError, TextAddsTheStatusOnlyWhenThereIsOne) {
  EXPECT_EQ((APIError{404, "", "published service not found"}.text()),
            "published service not found (HTTP 404)");
  EXPECT_EQ((APIError{0, "", "published service not found"}.text()),
            "published service not found");

  // Body is kept out of the text and is reachable only through the payload.
  const Error err = APIError{503, "{\"down\":true}", "API request failed"}.toError();
  EXPECT_EQ(err.text(), "API request failed (HTTP 503)");
  EXPECT_TRUE(err.is(ErrAPI));
  // Wrapping puts text in front but keeps the payload, so as<APIError>() finds the record through
  // the outer error.
  const Error wrapped = Error::wrap("outer: ", err);
  ASSERT_NE(wrapped.as<APIError>(), nullptr);
  EXPECT_EQ(wrapped.as<APIError>()->Status, 503);
  EXPECT_EQ(wrapped.as<APIError>()->Body, "{\"down\":true}");
}

// The base has a path of its own, "/api", which shows when a reference replaces it and when it
// stays.
TEST(APIURL, ResolvesOnTheBaseOriginOnly) {
  const auto client = stateFor("https://h/api");
  const std::string invalid = "API returned an invalid path";
  const std::string foreign = "API returned a path on a different origin";
  struct Case {
    std::string path, want;  // want: the resolved URL, or the error text
  };
  const Case cases[] = {
      {"/v1/products", "https://h/v1/products"},
      {"v1/x", "https://h/v1/x"},
      {"", "https://h/api"},
      {"../../x", "https://h/x"},
      {"/a/./b/../c", "https://h/a/c"},
      {"/v1/orders/a%2Fb%3Fc", "https://h/v1/orders/a%2Fb%3Fc"},
      {"/v1/call?mode=exact", "https://h/v1/call?mode=exact"},
      {"https://h/other", "https://h/other"},
      {"HTTPS://H/x", "HTTPS://H/x"},
      {"https://other-host/x", foreign},
      {"//other-host/x", foreign},
      {"http://h/x", foreign},
      {"https://h:443/x", foreign},
      {"bad%zz", invalid},
      {"/a\x01", invalid},
      {"/a b", invalid},
  };
  for (const auto& c : cases) {
    auto url = apiURL(*client, c.path);
    EXPECT_EQ(url ? std::string(url->buffer()) : url.error().text(), c.want) << quote(c.path);
  }
}

// The examples of RFC 3986 section 5.4, normal and abnormal.
TEST(ResponseIsSuccess, ExactlyTwoHundredThroughTwoNinetyNine) {
  // The edges are 199 and 300 on the refused side, 200 and 299 on the accepted side.
  for (int status : {200, 201, 204, 299}) EXPECT_TRUE(responseIsSuccess(status)) << status;
  for (int status : {0, 100, 199, 300, 302, 402, 404, 500}) {
    EXPECT_FALSE(responseIsSuccess(status)) << status;
  }
}

// The status does not decide success here: a 402 with valid JSON is returned like a 200, and the
// status only appears in the error for invalid JSON.
TEST(ReadResponse, ReturnsTheBytesOfOneJSONValue) {
  struct Case {
    int status;
    std::string body;
    bool truncated;
    std::string want;  // the bytes returned, or the error text
  };
  // An empty body becomes "null", but one of spaces alone is invalid. White space around a value
  // is returned untouched. The truncated flag is enough for a refusal, even with a short valid
  // body. The long string is 16 MiB in all: two quotes and the limit less 2 letters.
  const Case cases[] = {
      {200, "", false, "null"},
      {200, " {\"a\": 1.50} \n", false, " {\"a\": 1.50} \n"},
      {402, "[1,2]", false, "[1,2]"},
      {200, "   ", false, "API returned invalid JSON with HTTP 200"},
      {502, "<html>bad gateway</html>", false, "API returned invalid JSON with HTTP 502"},
      {200, "{} {}", false, "API returned invalid JSON with HTTP 200"},
      {200, "{\"a\":1}", true, "API response is too large"},
      {200, "\"" + std::string(kMaxAPIResponseBytes - 2, 'a') + "\"", false, ""},  // exactly 16 MiB
      {200, std::string(kMaxAPIResponseBytes + 1, ' '), false, "API response is too large"},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    response.bodyTruncated = c.truncated;
    auto got = readResponse(response);
    const std::string label = c.body.substr(0, 30);
    // An empty want means success with the body unchanged, which spares the table a second copy of
    // the 16 MiB text.
    if (c.want.empty()) {
      ASSERT_TRUE(got) << label << ": " << got.error().text();
      EXPECT_EQ(*got, c.body);
    } else {
      EXPECT_EQ(got ? *got : got.error().text(), c.want) << label;
    }
  }
}

// getJSON against a server answering with the given status, body and content type.
TEST(GetJSON, SizeLimitComesBeforeTheStatusAndStatusBeforeDecoding) {
  LocalServer server;
  struct Case {
    int status;
    std::string body, contentType;
    std::string want;  // "" for success, else the error text
  };
  // Two quotes and 16 MiB less 2 letters fill the limit exactly, so one added space makes the body
  // too large while it is still valid JSON.
  const std::string exact = "\"" + std::string(16 * kMiB - 2, 'a') + "\"";
  const Case cases[] = {
      {200, "{\"ok\":true}", "application/json", ""},
      {299, "[1]", "application/json", ""},
      {200, exact, "application/octet-stream", ""},
      {200, exact + " ", "application/octet-stream", "API response is too large"},
      // Compressed on the wire: the limit counts decoded bytes.
      {200, exact + " ", "application/json", "API response is too large"},
      {500, std::string(20 * kMiB, 'e'), "application/octet-stream", "API response is too large"},
      {204, "", "application/json", "API returned invalid JSON"},
      {200, "{\"a\":", "application/json", "API returned invalid JSON"},
      {300, "{\"a\":1}", "application/json", "API request failed (HTTP 300)"},
      {404, "{\"error\":\"missing\"}", "application/json", "API request failed (HTTP 404)"},
      {503, "<html>", "text/html", "API request failed (HTTP 503)"},
  };
  for (const auto& c : cases) {
    // The handler is set again for each case and refers to c, so it is valid only within this
    // round of the loop.
    server.handle("GET", "/doc", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // An empty body is sent without a content type; the 204 case then passes the status check
      // and fails as invalid JSON.
      if (!c.body.empty()) res.set_content(c.body, c.contentType);
    });
    std::size_t decoded = 0;
    // "/doc" starts at the root, so "/base" must drop out of the request; the loop over the
    // recorded requests checks this.
    auto got = getJSON(*stateFor(server.baseURL() + "/base"), Context::background(), "/doc",
                       [&decoded](std::string_view body) -> Result<void> {
                         // The size is noted before parsing, to compare it later with the body
                         // sent.
                         decoded = body.size();
                         auto value = parseJson(body);
                         if (!value) return fail(value.error());
                         return {};
                       });
    const std::string label = std::to_string(c.status) + " " + c.body.substr(0, 20);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << label << ": " << got.error().text();
      EXPECT_EQ(decoded, c.body.size()) << label;
      continue;
    }
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().text(), c.want) << label;
    // Only a refused status carries an APIError, with the full body kept. Size and JSON errors
    // must come without one, which the else branch checks by their text.
    if (const APIError* api = got.error().as<APIError>()) {
      EXPECT_TRUE(got.error().is(ErrAPI));
      EXPECT_EQ(api->Status, c.status);
      EXPECT_EQ(api->Body, c.body);
      EXPECT_EQ(api->Msg, "API request failed");
    } else {
      EXPECT_FALSE(c.want.starts_with("API request failed")) << label;
    }
  }
  // Checked after the table because the server keeps the requests of all cases, failed ones
  // included.
  for (const auto& seen : server.requests()) {
    EXPECT_EQ(seen.target, "/doc");
    const auto accept = seen.headers.find("Accept");
    ASSERT_NE(accept, seen.headers.end());
    EXPECT_EQ(accept->second, "application/json");
  }
}

TEST(GetJSON, TransportFailuresAndRefusedPathsPassUnchanged) {
  const auto client = stateFor("https://h/api");
  // This decoder would report success, so the errors expected below must arise before decoding.
  const auto never = [](std::string_view) -> Result<void> { return {}; };
  auto foreign = getJSON(*client, Context::background(), "https://elsewhere/x", never);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "API returned a path on a different origin");

  int port = 0;
  {
    // The server lives only inside this block; its port number is kept so that the request below
    // meets a port with no listener.
    LocalServer closed;
    port = closed.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto refused = getJSON(*stateFor(base), Context::background(), "/v1/products", never);
  ASSERT_FALSE(refused);
  // Only the start of the text is compared, since the reason after it depends on the platform.
  EXPECT_TRUE(refused.error().text().starts_with("Get \"" + base + "/v1/products\": "))
      << refused.error().text();
  // Without an answer there is no status to report, so the error is not an APIError.
  EXPECT_EQ(refused.error().as<APIError>(), nullptr);
}

TEST(GetOrder, EscapesTheIdAsOneSegmentUnderTheOriginRoot) {
  LocalServer server;
  // The answer is the same whatever the id, so the ids sent are judged by the recorded targets and
  // not by the result.
  server.handleOther([](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"id\":\"a/b?c\",\"amount\":5,\"big\":18446744073709551615,"
                    "\"items\":[{\"n\":-2}]}",
                    "application/json");
  });
  // The base path plays no part in the fixed API paths.
  const Client client = clientFor(server.url("/prefix/"));
  // The outer white space is trimmed first; then "/" and "?" are escaped, so the id "a/b?c" stays
  // one segment, "a%2Fb%3Fc", and starts no query.
  auto order = client.GetOrder(Context::background(), "  a/b?c\t");
  ASSERT_TRUE(order) << order.error().text();
  ASSERT_TRUE(order->has_value());
  const boost::json::object& got = **order;
  EXPECT_EQ(got.at("id").as_string(), "a/b?c");
  // Numbers of generic JSON values are doubles.
  EXPECT_EQ(got.at("amount").as_double(), 5.0);
  // The value 2^64 - 1 has no exact double and is rounded to 2^64; the literal rounds the same
  // way, so the comparison holds.
  EXPECT_EQ(got.at("big").as_double(), 18446744073709551615.0);
  EXPECT_EQ(got.at("items").as_array()[0].as_object().at("n").as_double(), -2.0);

  auto seven = client.GetOrder(Context::background(), "7");
  ASSERT_TRUE(seven) << seven.error().text();
  // The escapes follow the UTF-8 bytes: "é" becomes %C3%A9, and the inner space becomes %20, not
  // "+".
  auto unicode = client.GetOrder(Context::background(), "é 1");
  ASSERT_TRUE(unicode) << unicode.error().text();

  const auto seen = server.requests();
  // A count of three shows that each call sent exactly one request; the calls ran one after
  // another, so the indexes follow their order.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/orders/a%2Fb%3Fc");
  EXPECT_EQ(seen[1].target, "/v1/orders/7");
  EXPECT_EQ(seen[2].target, "/v1/orders/%C3%A9%201");
}

TEST(GetOrder, BlankIdSendsNothing) {
  LocalServer server;
  const Client client = clientFor(server.baseURL());
  // The no-break space U+00A0 is trimmed as well, so the last id is blank too.
  for (const char* id : {"", "   ", "\t\u00a0\n"}) {
    auto order = client.GetOrder(Context::background(), id);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().text(), "orderId is required");
  }
  // The refusal must come before anything is sent, not from the server's answer.
  EXPECT_TRUE(server.requests().empty());
}

TEST(GetOrder, AcceptsAnObjectOrNullOnly) {
  LocalServer server;
  std::string body;
  // The handler reads body through a reference, so one handler serves all cases. Changing body is
  // fine between calls, because each GetOrder has returned before the next assignment.
  server.handleOther([&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  const Client client = clientFor(server.baseURL());
  struct Case {
    std::string body;
    std::string want;  // "object", "absent", or the error text
  };
  // A null answer is a success without an order, even with spaces around it. Other valid JSON,
  // such as a list, a text or a number, gets the same error as a broken document.
  const Case cases[] = {
      {"{\"status\":\"done\"}", "object"},
      {" null ", "absent"},
      {"[{\"a\":1}]", "API returned invalid JSON"},
      {"\"o-1\"", "API returned invalid JSON"},
      {"42", "API returned invalid JSON"},
      {"{\"a\":1", "API returned invalid JSON"},
  };
  for (const auto& c : cases) {
    body = c.body;
    auto order = client.GetOrder(Context::background(), "o-1");
    // The three outcomes become one word or the error text, so a single comparison covers them.
    const std::string got =
        !order ? order.error().text() : (order->has_value() ? "object" : "absent");
    EXPECT_EQ(got, c.want) << c.body;
  }
}

}  // namespace
}  // namespace quarnel
