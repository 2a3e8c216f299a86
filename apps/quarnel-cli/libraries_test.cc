// The commands that never touch the keyring load none of its libraries: libsecret,
// GIO, GObject and GLib are loaded at run time by the keyring code alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/testing/catalog_fixture.h"
#include "quarnel/testing/local_server.h"
#include "quarnel/testing/subprocess.h"

namespace quarnel::testing {
namespace {

// The files that the dynamic loader loads for a run of quarnel (LD_DEBUG=files
// writes a "file=<name> ..." line for each to standard error).
ProcessResult loaderTrace(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.unsetEnv = {"QUARNEL_BASE_URL", "QUARNEL_PROFILE", "QUARNEL_DEBUG", "LD_PRELOAD"};
  options.setEnv = {{"LD_DEBUG", "files"}};
  return runProcess(QUARNEL_CLI_BINARY, args, options);
}

TEST(CliLibraries, CommandsWithoutTheKeyringNeverLoadItsLibraries) {
  LocalServer server;
  serveCatalog(server, readTestdata("catalog/products.json"));
  const std::string base = server.baseURL();
  const std::vector<std::vector<std::string>> runs = {
      {"version"},
      {"--base-url", base, "services", "search", "image"},
      {"--base-url", base, "services", "describe", "image-tools"},
      {"--base-url", base, "quote", "image-tools@2"},
      {"--base-url", base, "orders", "get", "ord_1"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = loaderTrace(args);
    // The trace is there: libcurl, which every command links, is in it.
    EXPECT_NE(r.err.find("file=libcurl"), std::string::npos) << r.err;
    for (const char* library : {"libsecret", "libglib", "libgio", "libgobject"}) {
      EXPECT_EQ(r.err.find(library), std::string::npos) << library;
    }
  }
  EXPECT_EQ(loaderTrace({"--base-url", base, "services", "search", "image"}).exitStatus, 0);
}

// Boost.JSON, Boost.URL and secp256k1 are linked from their static archives, and so is
// the C++ runtime in an optimised build (sanitizer builds keep it shared): every
// command starts with the shared objects of libcurl alone, which start-up time is
// measured against.
TEST(CliLibraries, StartsWithoutBoostSecp256k1OrCxxRuntimeSharedObjects) {
  std::vector<const char*> linkedIn = {"file=libboost_json", "file=libboost_url", "file=libsecp256k1"};
  if (QUARNEL_STATIC_CXX_RUNTIME) linkedIn.insert(linkedIn.end(), {"file=libstdc++", "file=libgcc_s"});
  const ProcessResult r = loaderTrace({"version"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("file=libcurl"), std::string::npos) << r.err;
  for (const char* library : linkedIn) {
    EXPECT_EQ(r.err.find(library), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace quarnel::testing
