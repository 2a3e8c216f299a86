/*
 * Builds the process's one libcurl share handle on first use, together with the proxy bypass list.
 * The constructor initialises libcurl, then registers the lock callbacks before naming the data to
 * share; a failure of either initialisation leaves the handle null for callers to test.
 */
#include "http/curl_share.h"

#include <cstdlib>

#include "quarnel/base/text.h"

namespace quarnel {
namespace {

// The first of NO_PROXY and no_proxy that is set and not empty.
std::string_view environmentNoProxy() {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

CurlShare& CurlShare::instance() {
  static CurlShare* const share = new CurlShare();
  return *share;
}

CurlShare::CurlShare() : noProxy_(loopbackBypassingProxies(environmentNoProxy())) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
  share_ = curl_share_init();
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

std::mutex& CurlShare::mutexFor(curl_lock_data data) {
  const auto i = static_cast<std::size_t>(data);
  // A value past the array falls back to mutex 0; lock and unlock both map through here, so a pair
  // meets the same mutex.
  return mutexes_[i < mutexes_.size() ? i : 0];
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlShare*>(self)->mutexFor(data).lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->mutexFor(data).unlock();
}

std::string loopbackBypassingProxies(std::string_view environment) {
  std::string list(environment);
  // Checked before appending, since "*,localhost" would no longer be libcurl's lone wildcard.
  if (trimSpace(list) == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

}  // namespace quarnel
