// The process-wide libcurl state: curl_global_init, and the share handle that pools
// DNS answers and TLS sessions for every request of the process. (Open connections are
// pooled by CurlPool: libcurl's shared connection cache is not for concurrent threads.)
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>

namespace quarnel {

class CurlShare {
 public:
  // The one instance, made on first use and never destroyed, so that no transfer on
  // another thread can outlive it. Safe to call from several threads.
  [[nodiscard]] static CurlShare& instance();

  // The share handle; null when libcurl could not be initialised.
  [[nodiscard]] CURLSH* handle() const { return share_; }
  // The CURLOPT_NOPROXY list of every transfer: loopbackBypassingProxies of the
  // environment's NO_PROXY (or no_proxy), read once.
  [[nodiscard]] const std::string& noProxy() const { return noProxy_; }

 private:
  CurlShare();

  std::mutex& mutexFor(curl_lock_data data);
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  std::string noProxy_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Proxies from the environment are used as libcurl does by default, except for the
// loopback interface, which is never reached through a proxy. Setting libcurl's list
// replaces the environment's, so `environment` (NO_PROXY's value, or empty) is
// carried over: the result is it, a comma when it is not empty, and
// "localhost,127.0.0.1,::1"; or it alone when it is "*" (blanks aside), which already
// bypasses every proxy. Pure.
[[nodiscard]] std::string loopbackBypassingProxies(std::string_view environment);

}  // namespace quarnel
