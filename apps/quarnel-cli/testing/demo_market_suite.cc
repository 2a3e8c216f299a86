/*
 * Keeps one market process in a static pointer, which startMarket must fill before SetUp
 * dereferences it for each test.
 */
#include "demo_market_suite.h"

#include "keyring_support.h"

namespace quarnel::testing {

DemoMarketProgram* DemoMarketSuite::market_ = nullptr;

void DemoMarketSuite::startMarket(std::vector<std::string> options, const std::string& profile) {
  market_ = new DemoMarketProgram(std::move(options));
  importKeyAtTerminal(profile);
}

void DemoMarketSuite::TearDownTestSuite() {
  delete market_;
  // Null again, so a teardown without a new start deletes nothing.
  market_ = nullptr;
}

void DemoMarketSuite::SetUp() {
  ASSERT_TRUE(market_->baseURL().starts_with("http://127.0.0.1:")) << market_->baseURL();
  ASSERT_TRUE(market_->control("POST", "/_demo/reset").is_object());
}

}  // namespace quarnel::testing
