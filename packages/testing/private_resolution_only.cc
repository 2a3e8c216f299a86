// Linked into every test program whose tests change name resolution
// (quarnel_resolver_test in cmake/quarnel.cmake): before any test, the program moves
// into a private mount namespace with its own /etc/hosts, /etc/resolv.conf and CA
// bundle, so that nothing it does reaches the machine's.
#include <gtest/gtest.h>

#include <iostream>

#include "quarnel/testing/private_resolution.h"

namespace {

class PrivateResolutionOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const auto err = quarnel::testing::enterPrivateResolution(); !err.empty()) {
      std::cerr << "cannot run with a private name resolution (" << err
                << "): these tests need root or user namespaces\n";
      std::exit(1);
    }
  }
  void TearDown() override { quarnel::testing::leavePrivateResolution(); }
};
const auto* const kGuard = ::testing::AddGlobalTestEnvironment(new PrivateResolutionOnly);

}  // namespace
