// A test suite around one quarnel-demo-market program: started once for the suite,
// with the test key imported for a buyer's profile into the throwaway keyring, and
// reset before each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_market_program.h"

namespace quarnel::testing {

class DemoMarketSuite : public ::testing::Test {
 protected:
  // For a suite's SetUpTestSuite: starts the program with these options and imports
  // the test key for the profile.
  static void startMarket(std::vector<std::string> options, const std::string& profile);
  static void TearDownTestSuite();
  // Fails the test unless the program listens on loopback and its ledger was reset.
  void SetUp() override;

  static DemoMarketProgram* market_;
};

}  // namespace quarnel::testing
