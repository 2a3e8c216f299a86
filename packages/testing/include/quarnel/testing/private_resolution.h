// Name resolution that a test controls. A test program built with
// quarnel_resolver_test (cmake/quarnel.cmake) runs in a private mount namespace whose
// /etc/hosts, /etc/resolv.conf and system CA bundle are files of its own; the programs
// it starts inherit them. NameServer is a DNS server on a loopback address that the
// test turns off and on.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace quarnel::testing {

// Moves this process into a private mount namespace (as root; otherwise in a user
// namespace of its own, which needs a single thread) with its own /etc/hosts,
// /etc/resolv.conf and CA bundle, first copies of the system's. Called once, before the
// tests. The error's text, or empty.
[[nodiscard]] std::string enterPrivateResolution();
// Removes the private files' folder (the mounts end with the process).
void leavePrivateResolution();

// Whether this process runs with its own /etc/hosts, /etc/resolv.conf and CA bundle.
[[nodiscard]] bool hasPrivateResolution();

// Replaces the private /etc/hosts (a line for localhost is always kept).
void setPrivateHosts(std::string_view lines);
// Points the private /etc/resolv.conf at one name server, waiting `timeoutSeconds`
// for an answer, asked once.
void setPrivateNameServer(std::string_view address, int timeoutSeconds);
// Replaces the private CA bundle with this PEM text.
void setPrivateTrustedCertificates(std::string_view pem);

// A DNS server over UDP on port 53 of an address in 127.0.0.0/8 that nothing else
// uses, answering on a thread of its own. Every name in the zone ".test" has the A
// record 127.0.0.1 and no AAAA record.
class NameServer {
 public:
  enum class Mode {
    Answer,  // as above
    Refuse,  // "no such name" for every question
    Silent,  // no answer at all
  };

  NameServer();
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // Empty when no address could be bound.
  [[nodiscard]] const std::string& address() const { return address_; }
  void setMode(Mode mode) { mode_ = mode; }
  // The questions received so far.
  [[nodiscard]] int questions() const { return questions_; }

 private:
  void serve();

  int fd_ = -1;
  std::string address_;
  std::atomic<Mode> mode_{Mode::Answer};
  std::atomic<int> questions_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quarnel::testing
