// What a Client is made of: the checked settings that NewClient fixes once and that
// every copy of the Client shares.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "http/http.h"
#include "quarnel/sdk/client.h"

namespace quarnel {

// The largest API response body accepted: 16 MiB. Bodies are read to one byte more.
inline constexpr std::size_t kMaxAPIResponseBytes = 16 * 1024 * 1024;

struct ClientState {
  boost::urls::url baseURL;  // http or https, a host, no trailing "/", no query or fragment
  HttpClient httpClient;
  std::string profile;                 // trimmed, valid
  std::vector<std::string> fileRoots;  // where attachments may be read from
  bool restrictFiles = false;          // attachments only from under fileRoots
  SignerProvider signerProvider;       // never empty
  bool keyringSigner = false;          // signerProvider is the keyring's (none was given)
};

// Checks the options and makes the state of a new Client, as NewClient documents:
// the base URL normalised (blank means kDefaultBaseURL), the given HTTP client or a
// new one with the time limit, the trimmed profile ("default" when blank) and the
// keyring signer of the profile when no provider is given. Errors: "base URL must
// be an absolute HTTP or HTTPS URL", then ValidateProfile's.
// Thread safety: a pure function; nothing is sent and the keyring is not read.
[[nodiscard]] Result<std::shared_ptr<const ClientState>> newClientState(ClientOptions options);

}  // namespace quarnel
