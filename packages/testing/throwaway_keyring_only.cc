// Linked into every test program that reaches a Secret Service (quarnel_keyring_test in
// cmake/quarnel.cmake): it refuses to run anywhere but in the throwaway keyring of
// scripts/with-test-keyring, before any test can reach the session bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace {

class ThrowawayKeyringOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("QUARNEL_THROWAWAY_KEYRING") == nullptr) {
      std::cerr << "QUARNEL_THROWAWAY_KEYRING is not set: this test must run inside "
                   "scripts/with-test-keyring (ctest does this), never against a real keyring\n";
      std::exit(1);
    }
  }
};
const auto* const kGuard = ::testing::AddGlobalTestEnvironment(new ThrowawayKeyringOnly);

}  // namespace
