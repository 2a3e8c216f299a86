/*
 * Checks and completes the options of a new client, then freezes them in one shared const state.
 * The base URL is checked before the profile, so when both are bad the caller sees the URL error.
 * A signer provider is settled last and is only stored here, not called.
 */
#include "client/client_state.h"

#include <exception>
#include <utility>

#include "http/url.h"
#include "quarnel/base/text.h"
#include "quarnel/sdk/signer.h"

namespace quarnel {
namespace {

constexpr std::string_view kBadBaseURL = "base URL must be an absolute HTTP or HTTPS URL";

Result<boost::urls::url> normaliseBaseURL(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) trimmed = kDefaultBaseURL;
  const auto parsed = parseReference(trimmed);
  if (!parsed || !parsed->has_scheme() || parsed->encoded_host().empty()) {
    return fail(std::string(kBadBaseURL));
  }
  const std::string scheme = toLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return fail(std::string(kBadBaseURL));
  try {
    boost::urls::url url(*parsed);
    url.set_scheme(scheme);
    // The path is edited in a copy and set back afterwards: "/api//" becomes "/api", and "/"
    // becomes empty.
    std::string path(url.encoded_path());
    while (path.ends_with('/')) path.pop_back();
    url.set_encoded_path(path);
    url.remove_query();
    url.remove_fragment();
    return url;
  } catch (const std::exception&) {
    return fail(std::string(kBadBaseURL));
  }
}

}  // namespace

Result<std::shared_ptr<const ClientState>> newClientState(ClientOptions options) {
  QUARNEL_TRY(auto base, normaliseBaseURL(options.BaseURL));

  const auto timeLimit = options.TimeLimit;
  // A given client is copied with its own time limit, and TimeLimit then has no effect. Otherwise
  // a zero or negative TimeLimit selects the default.
  HttpClient http = options.Http
                        ? *options.Http
                        : HttpClient(timeLimit > std::chrono::nanoseconds::zero()
                                         ? timeLimit
                                         : std::chrono::nanoseconds(kDefaultHTTPTimeout));

  std::string name(trimSpace(options.Profile));
  if (name.empty()) name = kDefaultProfile;
  // Validation sees the trimmed name with the default filled in, which is the name that gets
  // stored.
  QUARNEL_TRY(ValidateProfile(name));

  SignerProvider signerProvider = std::move(options.Signer);
  const bool keyringSigner = !signerProvider;
  if (keyringSigner) {
    // The keyring is read only when a paid call asks, and the call's context is not
    // passed on: cancelling a request does not interrupt an unlock prompt.
    signerProvider = [name](const Context&) { return KeyringSignerStore().Signer(name); };
  }

  // Moving name is harmless to the keyring provider, which captured its own copy.
  return std::make_shared<const ClientState>(ClientState{
      .baseURL = std::move(base),
      .httpClient = std::move(http),
      .profile = std::move(name),
      .fileRoots = std::move(options.FileRoots),
      .restrictFiles = options.RestrictFiles,
      .signerProvider = std::move(signerProvider),
      .keyringSigner = keyringSigner,
  });
}

}  // namespace quarnel
