// Opening the keyring connection ahead of the first keyring operation of a paid call,
// so that loading the libraries, connecting to the bus and the key exchange of the
// transfer session overlap with the catalogue read.
#pragma once

#include <thread>

namespace quarnel {

class KeyringWarmUp {
 public:
  // Nothing to wait for.
  KeyringWarmUp() = default;
  KeyringWarmUp(KeyringWarmUp&&) = default;
  KeyringWarmUp& operator=(KeyringWarmUp&&) = delete;
  KeyringWarmUp(const KeyringWarmUp&) = delete;
  KeyringWarmUp& operator=(const KeyringWarmUp&) = delete;
  ~KeyringWarmUp() { wait(); }

  // When the process has no keyring connection yet, opens it and its transfer session
  // on a thread of their own. Nothing is unlocked, searched or read, so no unlock prompt
  // can show; a failure is dropped, and the keyring operation that needs the connection
  // opens it again and reports its own error. Never fails: without a thread the
  // connection opens when it is first needed.
  [[nodiscard]] static KeyringWarmUp start();

  // Returns once the warm-up has ended; at once when there is none.
  void wait();

 private:
  std::thread thread_;
};

}  // namespace quarnel
