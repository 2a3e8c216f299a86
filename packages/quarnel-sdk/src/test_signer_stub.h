// TEMPORARY test-only stand-ins for the keyring signer store, so that the client's
// test programs link while the store is still being written. The definitions are
// weak: once the store's own object file is linked in, its definitions win. Delete
// this file (and its includes) when the store lands in the library.
//
// Include it from exactly one source file of each test program.
#pragma once

#include <string_view>

#include "quarnel/signer.h"

namespace quarnel {

[[gnu::weak]] Result<void> ValidateProfile(std::string_view profile) {
  const bool ok = !profile.empty() && profile.size() <= 64 &&
                  profile.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789._-") == std::string_view::npos;
  if (ok) return {};
  return fail("profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens");
}

// Never reached by the tests: they pass their own signer provider or do not call it.
[[gnu::weak]] Result<std::shared_ptr<PaymentSigner>> KeyringSignerStore::Signer(
    std::string_view) const {
  return fail("keyring signer store is not linked into this test program");
}

}  // namespace quarnel
