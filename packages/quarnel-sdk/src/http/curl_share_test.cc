/*
 * Runs the bypass list through a table of environment values, where " * " must come back
 * untrimmed, then checks that libcurl really initialises and that repeated calls to instance()
 * yield the same object.
 */
#include "http/curl_share.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(CurlShare, LoopbackNeverGoesThroughAProxyAndTheEnvironmentsListIsKept) {
  const struct {
    std::string_view environment, list;
  } cases[] = {
      {"", "localhost,127.0.0.1,::1"},
      {"example.com,.internal", "example.com,.internal,localhost,127.0.0.1,::1"},
      {"*", "*"},
      {" * ", " * "},
      {"*.example.com", "*.example.com,localhost,127.0.0.1,::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopbackBypassingProxies(c.environment), c.list) << c.environment;
  }
  EXPECT_NE(CurlShare::instance().handle(), nullptr);
  EXPECT_EQ(&CurlShare::instance(), &CurlShare::instance());
}

}  // namespace
}  // namespace quarnel
